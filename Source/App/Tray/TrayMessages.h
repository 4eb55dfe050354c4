#pragma once

namespace Screen {

// The tray window's messages. The system messages keep the numbers the tray's code was
// written with; the application range starts at 0x8000.
enum TrayWindowMessage : unsigned {
    kDestroyMessage = 0x0002,
    kQueryEndSessionMessage = 0x0011,
    kEndSessionMessage = 0x0016,
    kSettingChangeMessage = 0x001A,
    kCommandMessage = 0x0111,
    kTimerMessage = 0x0113,
    kThemeChangedMessage = 0x031A,
    // A tray host appeared (the first, or one that restarted): add the icon again. The
    // number is the first of the registered-message range.
    kTaskbarCreatedMessage = 0xC000,
    kTrayCallbackMessage = 0x8001,
    kRefreshMessage = 0x8002,
    // 0x8003, the updater's shutdown request, is kUpdaterShutdownMessage (UpdaterGlue.h).
    kActivateMessage = 0x8004,
    kFeedbackPromptMessage = 0x8005,
    // The tray host is about to open the menu: rebuild it now.
    kMenuAboutToShowMessage = 0x8010,
    // The desktop was asked for a tray host and has none yet: the icon waits for one.
    kTrayHostAbsentMessage = 0x8011,
};

// Mouse and keyboard events on the tray icon, in the low word of the callback's lParam.
enum TrayIconEvent : unsigned {
    kIconContextMenu = 0x007B,
    kIconLeftButtonUp = 0x0202,
    kIconRightButtonUp = 0x0205,
};

// Timer 1: the daily usage report check.
inline constexpr unsigned kDailyTimerId = 1;
inline constexpr unsigned kDailyTimerIntervalMs = 1000;

// Menu commands.
enum TrayCommand : unsigned {
    kFirstMirrorCommand = 1000,
    kLastMirrorCommand = 1999,
    kCommandStopShare = 2000,
    kCommandRefreshDevices = 2001,
    kCommandAbout = 2002,
    kCommandCheckForUpdates = 2003,
    kCommandQuit = 2004,
    kCommandShowVideoInfo = 2005,
    kCommandPerformancePriority = 2006,
    kFirstExtendRightCommand = 3000,
    kFirstExtendLeftCommand = 4000,
    kLastExtendCommand = 4999,
};

}  // namespace Screen
