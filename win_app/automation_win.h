// Automation on Windows: brenvik.exe as a COM local server of the class "Brenvik.Application"
// (automation_names.h), the counterpart of the D-Bus service of the Linux window.
//
// Started by automation ("-Embedding" or "-Automation"), the program registers its class object
// (one object per program instance: REGCLS_SINGLEUSE) and shows its window as usual; any other
// start writes the class's registration anew under HKEY_CURRENT_USER\Software\Classes, and under
// HKEY_LOCAL_MACHINE\Software\Classes where that is allowed. A client's object is a
// CBrenvikDlgAutoProxy: an IDispatch without members that keeps the program running, and the
// main window hidden instead of closed, until the client releases it. When the last one goes in
// a program started by automation, the main window is closed if it is enabled, which ends the
// program.
//
// Everything here runs on the window's thread, a single-threaded apartment: requests arrive
// through the modal dialog's message loop (and through the nested loops of its boxes and of a
// port call's pump).
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <string>
#include <vector>

#include "automation_names.h"

namespace win_app {

class CBrenvikDlg;

namespace automation {

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" as a GUID, at compile time: the identifiers are
// written once, as text, for both platforms.
constexpr unsigned HexDigit(char c) {
    return (c >= '0' && c <= '9')   ? static_cast<unsigned>(c - '0')
           : (c >= 'a' && c <= 'f') ? static_cast<unsigned>(c - 'a' + 10)
           : (c >= 'A' && c <= 'F') ? static_cast<unsigned>(c - 'A' + 10)
                                    : throw "not a hexadecimal digit";
}
constexpr unsigned long long HexValue(const char* text, int digits) {
    unsigned long long value = 0;
    for (int i = 0; i < digits; ++i) value = value * 16 + HexDigit(text[i]);
    return value;
}
constexpr GUID GuidOf(const char* t) {
    if (t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-' || t[36] != '\0') throw "not a GUID";
    return GUID{static_cast<unsigned long>(HexValue(t, 8)),
                static_cast<unsigned short>(HexValue(t + 9, 4)),
                static_cast<unsigned short>(HexValue(t + 14, 4)),
                {static_cast<unsigned char>(HexValue(t + 19, 2)), static_cast<unsigned char>(HexValue(t + 21, 2)),
                 static_cast<unsigned char>(HexValue(t + 24, 2)), static_cast<unsigned char>(HexValue(t + 26, 2)),
                 static_cast<unsigned char>(HexValue(t + 28, 2)), static_cast<unsigned char>(HexValue(t + 30, 2)),
                 static_cast<unsigned char>(HexValue(t + 32, 2)), static_cast<unsigned char>(HexValue(t + 34, 2))}};
}

inline constexpr GUID CLASS_GUID = GuidOf(::automation::CLASS_ID);
inline constexpr GUID INTERFACE_GUID = GuidOf(::automation::INTERFACE_ID);

// "{0B40387D-...}": the class identifier as the registry writes it.
std::wstring ClassKeyName();

// The OLE library, loaded when the program starts rather than by the loader: a program whose
// ole32.dll cannot be loaded, or lacks a function, still starts and says that OLE could not be
// initialised (string 100), as when OleInitialize fails.
class OleLibrary {
public:
    OleLibrary() = default;
    ~OleLibrary();
    OleLibrary(const OleLibrary&) = delete;
    OleLibrary& operator=(const OleLibrary&) = delete;

    // Loads the library and initialises OLE on this thread (a single-threaded apartment).
    // False when either failed; nothing is to be undone then.
    bool Initialise();
    // Ends OLE on this thread: objects that clients still hold are let go. Also done by the
    // destructor.
    void Uninitialise();

    HRESULT RegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD* cookie) const;
    void RevokeClassObject(DWORD cookie) const;

private:
    using OleInitializeFn = HRESULT(WINAPI*)(LPVOID);
    using OleUninitializeFn = void(WINAPI*)();
    using CoRegisterClassObjectFn = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, DWORD, LPDWORD);
    using CoRevokeClassObjectFn = HRESULT(WINAPI*)(DWORD);

    HMODULE module_ = nullptr;
    bool initialised_ = false;
    OleInitializeFn oleInitialize_ = nullptr;
    OleUninitializeFn oleUninitialize_ = nullptr;
    CoRegisterClassObjectFn coRegisterClassObject_ = nullptr;
    CoRevokeClassObjectFn coRevokeClassObject_ = nullptr;
};

// Writes the class's registration anew under root\Software\Classes: the two ProgIDs, their
// CLSID, and CLSID\{...} with LocalServer32 = the quoted programPath, ProgID and
// VersionIndependentProgID. Keys left from an earlier registration are removed first. False
// when the hive cannot be written (HKEY_LOCAL_MACHINE for a user who is not an administrator).
bool WriteClassRegistration(HKEY root, const std::wstring& programPath);

class AutomationServer;

}  // namespace automation

// The automation object: an IDispatch without members. It locks the program while it lives and
// ties itself to the main window (the window's autoProxy, the proxy's mainDialog); whichever goes
// first clears the other's pointer.
class CBrenvikDlgAutoProxy final : public IDispatch {
public:
    // The window this proxy belongs to; null once that window object is destroyed.
    CBrenvikDlg* mainDialog = nullptr;

    // Called by the main window's destructor: every live proxy of that window forgets it.
    static void ForgetMainDialog(CBrenvikDlg* dialog) noexcept;

    // IUnknown. The interfaces: IUnknown, IDispatch and the class's dispatch interface
    // (INTERFACE_ID), the same object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IDispatch: no type information, no names (DISP_E_UNKNOWNNAME), nothing to invoke.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                                            DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID iid, LCID locale, WORD flags, DISPPARAMS* parameters,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override;

private:
    friend class automation::AutomationServer;
    CBrenvikDlgAutoProxy(automation::AutomationServer& server, CBrenvikDlg* dialog);
    ~CBrenvikDlgAutoProxy();

    automation::AutomationServer& server_;
    LONG references_ = 1;
    static std::vector<CBrenvikDlgAutoProxy*> live_;  // in the order of creation
};

namespace automation {

// The class factory and the program's lock. Started by automation, the factory is registered as
// the running class object; the lock counts the live proxies and the clients' LockServer(TRUE).
class AutomationServer final : public IClassFactory {
public:
    AutomationServer(const OleLibrary& ole, bool startedByAutomation);
    ~AutomationServer();
    AutomationServer(const AutomationServer&) = delete;
    AutomationServer& operator=(const AutomationServer&) = delete;

    // Registers the factory as the class object for clients of other processes (single use:
    // one program instance per client). False when COM refused; the program then runs without.
    bool RegisterClassObject();
    void RevokeClassObject();

    // The main window that new proxies belong to and that the last release closes; null when
    // it has gone.
    void SetMainWindow(CBrenvikDlg* dialog) { mainDialog_ = dialog; }

    bool StartedByAutomation() const { return startedByAutomation_; }
    int LockCount() const { return lockCount_; }

    // IUnknown: the factory lives as long as the server; its count is not the program's lock.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    // IClassFactory.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    friend class ::win_app::CBrenvikDlgAutoProxy;
    void Lock() { ++lockCount_; }
    // When the count returns to 0 in a program started by automation, the main window is closed
    // if it is enabled: a posted WM_CLOSE, which goes through the window's close rule.
    void Unlock();

    const OleLibrary& ole_;
    const bool startedByAutomation_;
    DWORD cookie_ = 0;
    bool registered_ = false;
    int lockCount_ = 0;
    CBrenvikDlg* mainDialog_ = nullptr;
};

}  // namespace automation
}  // namespace win_app
