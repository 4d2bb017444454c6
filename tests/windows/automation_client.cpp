// automation_client.exe: a COM client of brenvik.exe's automation class, for automation_test.py.
// It finds the class through its ProgID (CLSIDFromProgID), creates the object in a local server
// (CoCreateInstance, CLSCTX_LOCAL_SERVER) and holds it until told to let go, as a program that
// automates the window would. Its thread is a single-threaded apartment, as a script's.
//
// Steps come one a line on standard input; each is answered with one line, "ok [RESULT]" or
// "fail REASON":
//   create         creates "Brenvik.Application": "ok MS", the milliseconds the activation took
//   clsid          the class identifier that the ProgID names: "ok {...}"
//   names NAME     asks the object for the member NAME: "ok 0xHRESULT DISPID"
//   type-count     the object's GetTypeInfoCount: "ok 0xHRESULT COUNT"
//   release        releases the object: "ok"
//   quit           ends (an object still held is released)
// Ends with status 0, or with 3 when COM cannot be initialised.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <oaidl.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

const wchar_t* const PROG_ID = L"Brenvik.Application";

IDispatch* g_object = nullptr;

void Say(const std::string& line) {
    const std::string out = line + "\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
}

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

std::string Utf8(const wchar_t* text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

std::wstring Wide(const std::string& text) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    out.resize(out.size() - 1);
    return out;
}

bool Step(const std::string& line) {
    const std::size_t blank = line.find(' ');
    const std::string command = line.substr(0, blank);
    const std::string argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (command == "create" || command == "clsid") {
        CLSID clsid{};
        const HRESULT found = ::CLSIDFromProgID(PROG_ID, &clsid);
        if (FAILED(found)) {
            Say("fail CLSIDFromProgID " + Hex(found));
            return true;
        }
        if (command == "clsid") {
            wchar_t text[64] = {};
            ::StringFromGUID2(clsid, text, 64);
            Say("ok " + Utf8(text));
            return true;
        }
        if (g_object != nullptr) {
            Say("fail an object is held already");
            return true;
        }
        const auto start = std::chrono::steady_clock::now();
        const HRESULT created = ::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                                   reinterpret_cast<void**>(&g_object));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (FAILED(created)) {
            g_object = nullptr;
            Say("fail CoCreateInstance " + Hex(created));
        } else {
            Say("ok " + std::to_string(ms.count()));
        }
    } else if (command == "names" || command == "type-count") {
        if (g_object == nullptr) {
            Say("fail no object");
            return true;
        }
        if (command == "type-count") {
            UINT count = 99;
            const HRESULT hr = g_object->GetTypeInfoCount(&count);
            Say("ok " + Hex(hr) + " " + std::to_string(count));
            return true;
        }
        std::wstring name = Wide(argument);
        LPOLESTR names[] = {name.data()};
        DISPID id = 12345;
        const HRESULT hr = g_object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        Say("ok " + Hex(hr) + " " + std::to_string(id));
    } else if (command == "release") {
        if (g_object == nullptr) {
            Say("fail no object");
            return true;
        }
        g_object->Release();
        g_object = nullptr;
        Say("ok");
    } else if (command == "quit") {
        Say("ok");
        return false;
    } else if (!command.empty()) {
        Say("fail unknown step: " + command);
    }
    return true;
}

}  // namespace

int main() {
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 3;
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    std::string pending;
    char chunk[1024];
    DWORD got = 0;
    bool running = true;
    while (running) {
        std::size_t end;
        while (running && (end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            while (!line.empty() && line.back() == '\r') line.pop_back();
            running = Step(line);
        }
        if (!running || !::ReadFile(in, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
        pending.append(chunk, got);
    }
    if (g_object != nullptr) g_object->Release();
    ::CoUninitialize();
    return 0;
}
