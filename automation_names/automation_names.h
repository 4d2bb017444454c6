// Names under which the program offers automation: on Linux on the D-Bus session bus
// (app/automation/), on Windows as a COM local server (win_app/). One class, one interface.
//
// On the bus a client asks the class factory at FACTORY_PATH on BUS_NAME for an object and gets
// the path of a new CBrenvikDlgAutoProxy; on Windows it creates PROG_ID (CLSID CLASS_ID) and gets
// the proxy's IDispatch. The proxy has no members of its own: it only keeps the program alive
// (and the main window hidden instead of closed) until the client releases it.
// docs/architecture.md ("Automation on the session bus", "Automation on Windows") describes both.
// Plain constants: the Qt side, the Win32 side and the Windows installer's configuration
// (cmake/PackagingWindows.cmake reads CLASS_ID and the ProgIDs from here) share them.
#pragma once

namespace automation {

// The well-known name owned by a program started with "-Automation" or "-Embedding"; it is also
// the name of the activation file (<BUS_NAME>.service).
inline constexpr char BUS_NAME[] = "Brenvik.Application";

// The class factory: CreateObject() -> o, properties ClassId and InterfaceId.
inline constexpr char FACTORY_PATH[] = "/Brenvik/Application";
inline constexpr char FACTORY_INTERFACE[] = "Brenvik.Application.ClassFactory";

// The proxies live at PROXY_PATH_PREFIX<n>, n = 1, 2, ... in the order of creation, and answer
// PROXY_INTERFACE, whose only method is Release().
inline constexpr char PROXY_PATH_PREFIX[] = "/Brenvik/Application/Proxy/";
inline constexpr char PROXY_INTERFACE[] = "Brenvik.Application.AutoProxy";

// Identifiers of the automation class and of its interface: fixed, ours, different from each
// other. Clients may compare them with the factory's properties before they create an object.
inline constexpr char CLASS_ID[] = "0b40387d-b5ea-4056-9f19-c92e509dbc29";
inline constexpr char INTERFACE_ID[] = "93a1f6e1-8d1e-4ece-936d-7ac067f3f5a0";

// The ProgIDs of the class on Windows: the version-independent one (the name a script gives,
// the bus name above) and the versioned one it stands for (its CurVer).
inline constexpr char PROG_ID[] = "Brenvik.Application";
inline constexpr char VERSIONED_PROG_ID[] = "Brenvik.Application.1";

// Errors a client can get from the factory's objects.
inline constexpr char ERROR_NOT_CREATOR[] = "Brenvik.Application.Error.NotCreator";

// The switch written into the activation file's Exec line.
inline constexpr char AUTOMATION_SWITCH[] = "-Automation";

}  // namespace automation
