/*
 * Makes the program reachable through COM automation: it writes the class into the registry, loads
 * the OLE functions from ole32.dll at run time and offers a class factory that hands out proxies
 * for the main window. Initialise has to succeed before a class object is registered, and the
 * library must still be initialised when the server is destroyed, because that revokes the
 * registration. Each proxy holds a server lock for its lifetime; when the last lock goes in a
 * program started by automation, the window is asked to close.
 */
#include "brenvik_dlg_win.h"  // first: the core's headers before <windows.h>

#include "automation_win.h"

#include <algorithm>

#include "text_win.h"

namespace win_app {

namespace automation {

namespace {

constexpr wchar_t CLASSES_KEY[] = L"Software\\Classes\\";

std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return text;
}

// Writes the key's unnamed value and creates the key if it is missing. The size is in bytes with
// the ending zero: two characters make (2 + 1) * 2 = 6.
bool SetDefault(HKEY root, const std::wstring& key, const std::wstring& value) {
    return ::RegSetKeyValueW(root, key.c_str(), nullptr, REG_SZ, value.c_str(),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

}  // namespace

std::wstring ClassKeyName() { return L"{" + Upper(Wide(::automation::CLASS_ID)) + L"}"; }

bool WriteClassRegistration(HKEY root, const std::wstring& programPath) {
    const std::wstring classes = CLASSES_KEY;
    const std::wstring progId = Wide(::automation::PROG_ID);
    const std::wstring versionedProgId = Wide(::automation::VERSIONED_PROG_ID);
    const std::wstring clsid = ClassKeyName();
    const std::wstring classKey = classes + L"CLSID\\" + clsid;
    // Anew: nothing of an earlier registration stays (another program's path, other servers).
    for (const std::wstring& key : {classKey, classes + progId, classes + versionedProgId}) {
        // A missing key is normal on a first registration; another error stops before new values
        // are written.
        const LSTATUS deleted = ::RegDeleteTreeW(root, key.c_str());
        if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) return false;
    }
    // The ProgIDs lead to the class id and the class key leads back to them. Writing stops at the
    // first failure and leaves the values before it. The quotes keep a program path with spaces in
    // one piece.
    return SetDefault(root, classes + progId, progId) && SetDefault(root, classes + progId + L"\\CLSID", clsid) &&
           SetDefault(root, classes + progId + L"\\CurVer", versionedProgId) &&
           SetDefault(root, classes + versionedProgId, progId) &&
           SetDefault(root, classes + versionedProgId + L"\\CLSID", clsid) && SetDefault(root, classKey, progId) &&
           SetDefault(root, classKey + L"\\LocalServer32", L"\"" + programPath + L"\"") &&
           SetDefault(root, classKey + L"\\ProgID", versionedProgId) &&
           SetDefault(root, classKey + L"\\VersionIndependentProgID", progId);
}

// ---- OleLibrary ----

OleLibrary::~OleLibrary() {
    // OleUninitialize lives in the module, so it has to run before the module is freed.
    Uninitialise();
    if (module_ != nullptr) ::FreeLibrary(module_);
}

void OleLibrary::Uninitialise() {
    if (initialised_) oleUninitialize_();
    initialised_ = false;
}

template <class F> static bool Find(HMODULE module, const char* name, F* function) {
    *function = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    return *function != nullptr;
}

bool OleLibrary::Initialise() {
    module_ = ::LoadLibraryW(L"ole32.dll");
    if (module_ == nullptr) return false;
    if (!Find(module_, "OleInitialize", &oleInitialize_) || !Find(module_, "OleUninitialize", &oleUninitialize_) ||
        !Find(module_, "CoRegisterClassObject", &coRegisterClassObject_) ||
        !Find(module_, "CoRevokeClassObject", &coRevokeClassObject_))
        return false;
    // S_FALSE, for a thread already initialised, also counts as success and needs its own
    // OleUninitialize.
    initialised_ = SUCCEEDED(oleInitialize_(nullptr));
    return initialised_;
}

HRESULT OleLibrary::RegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD* cookie) const {
    // REGCLS_SINGLEUSE lets one client connect to this class object; for the next one COM starts
    // another process.
    return coRegisterClassObject_(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, cookie);
}

void OleLibrary::RevokeClassObject(DWORD cookie) const { coRevokeClassObject_(cookie); }

// ---- AutomationServer ----

AutomationServer::AutomationServer(const OleLibrary& ole, bool startedByAutomation)
    : ole_(ole), startedByAutomation_(startedByAutomation) {}

AutomationServer::~AutomationServer() { RevokeClassObject(); }

bool AutomationServer::RegisterClassObject() {
    registered_ = SUCCEEDED(ole_.RegisterClassObject(CLASS_GUID, static_cast<IClassFactory*>(this), &cookie_));
    return registered_;
}

void AutomationServer::RevokeClassObject() {
    if (registered_) ole_.RevokeClassObject(cookie_);
    registered_ = false;
}

HRESULT AutomationServer::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT AutomationServer::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* proxy = new CBrenvikDlgAutoProxy(*this, mainDialog_);
    const HRESULT result = proxy->QueryInterface(iid, object);
    // On success QueryInterface has added the caller's reference. For an unsupported interface
    // this deletes the proxy, whose destructor gives back its server lock.
    proxy->Release();  // the caller's reference, or none
    return result;
}

HRESULT AutomationServer::LockServer(BOOL lock) {
    if (lock)
        Lock();
    else if (lockCount_ > 0)
        Unlock();
    return S_OK;
}

void AutomationServer::Unlock() {
    // One proxy and one LockServer(TRUE) make 2 locks: the first release leaves 1 and returns, the
    // second reaches 0 and goes on.
    if (--lockCount_ > 0 || !startedByAutomation_ || mainDialog_ == nullptr) return;
    const HWND window = mainDialog_->Window();
    // Posted, not sent, so the call that dropped the last lock can return first. A disabled
    // window, as under a modal dialog, gets no close request.
    if (window != nullptr && ::IsWindowEnabled(window)) ::PostMessageW(window, WM_CLOSE, 0, 0);
}

}  // namespace automation

// ---- CBrenvikDlgAutoProxy ----

std::vector<CBrenvikDlgAutoProxy*> CBrenvikDlgAutoProxy::live_;

CBrenvikDlgAutoProxy::CBrenvikDlgAutoProxy(automation::AutomationServer& server, CBrenvikDlg* dialog)
    : mainDialog(dialog), server_(server) {
    server_.Lock();
    live_.push_back(this);
    if (mainDialog != nullptr) mainDialog->autoProxy = this;
}

CBrenvikDlgAutoProxy::~CBrenvikDlgAutoProxy() {
    // Taken out first, so the search below cannot pick the dying proxy. The list is in order of
    // creation and the last match wins: of A, B and C, losing C makes B current, while losing A
    // changes nothing.
    live_.erase(std::remove(live_.begin(), live_.end(), this), live_.end());
    if (mainDialog != nullptr && mainDialog->autoProxy == this) {
        // The newest proxy of the same window that is still alive, if any.
        CBrenvikDlgAutoProxy* next = nullptr;
        for (CBrenvikDlgAutoProxy* proxy : live_)
            if (proxy->mainDialog == mainDialog) next = proxy;
        mainDialog->autoProxy = next;
    }
    server_.Unlock();
}

// Has to run before the dialog is destroyed: clients may hold proxies longer, and their
// destructors would reach into a dead dialog.
void CBrenvikDlgAutoProxy::ForgetMainDialog(CBrenvikDlg* dialog) noexcept {
    for (CBrenvikDlgAutoProxy* proxy : live_)
        if (proxy->mainDialog == dialog) proxy->mainDialog = nullptr;
}

HRESULT CBrenvikDlgAutoProxy::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
        IsEqualIID(iid, automation::INTERFACE_GUID)) {
        *object = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CBrenvikDlgAutoProxy::AddRef() { return static_cast<ULONG>(::InterlockedIncrement(&references_)); }

ULONG CBrenvikDlgAutoProxy::Release() {
    // Kept in a local because the object may be gone by the return.
    const LONG left = ::InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

HRESULT CBrenvikDlgAutoProxy::GetTypeInfoCount(UINT* count) {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT CBrenvikDlgAutoProxy::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info != nullptr) *info = nullptr;
    return DISP_E_BADINDEX;
}

HRESULT CBrenvikDlgAutoProxy::GetIDsOfNames(REFIID, LPOLESTR*, UINT count, LCID, DISPID* ids) {
    if (ids != nullptr)
        for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
}

HRESULT CBrenvikDlgAutoProxy::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    return DISP_E_MEMBERNOTFOUND;
}

}  // namespace win_app
