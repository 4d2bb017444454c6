// Hooks for tests that run the whole program; off unless the environment holds
// BRENVIK_TEST_HOOKS=1. When on:
//
//   - stderr gets one line for each of these events:
//       "brenvik-test: main window shown"      the main window became visible
//       "brenvik-test: main window hidden"     it stopped being visible (hidden or closed)
//       "brenvik-test: box shown: <text>"      a message box appeared, with its text
//   - SIGUSR1 closes the message box on top when one is shown, else the main window, the same
//     way as its close box does (a close event).
//
// They watch widgets through their properties and slots only, so this library needs no widgets.
#pragma once

class QObject;

namespace automation {

// Reads BRENVIK_TEST_HOOKS and installs the hooks when it is "1"; call once after the
// application object exists, before anything is shown.
void InstallTestHooks();

bool TestHooksEnabled();

// The window that SIGUSR1 closes and whose showing and hiding is reported.
void SetTestHooksMainWindow(QObject* window);

}  // namespace automation
