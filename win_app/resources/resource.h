/* Resource and control identifiers of the Win32 window, for the resource script and for C++.
   The same numbers as window_model/dialog_layout.h, which win_resource_tests compares with
   the compiled resources. */
#pragma once

#define IDD_MAIN_DIALOG 102
#define IDI_APP_ICON 128
#define IDS_OLE_INIT_FAILED 100

#define IDC_UPGRADE_BUTTON 5
#define IDC_PORT_LIST 1001
#define IDC_UPGRADE_HINT 1004
#define IDC_PORT_HINT 1005
#define IDC_PATH_BOX 1007
#define IDC_LOG_PANE 1008
#define IDC_PROGRESS_BAR 1020

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
