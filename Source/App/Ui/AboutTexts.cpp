// The About window's texts: the version line and the credits with the built-in library versions.
#include "AboutTexts.h"

#include <filesystem>
#include <system_error>

#include <QtGlobal>

namespace Screen {

// Builds the strings the About window shows or opens, each made afresh on call with no shared
// state. Version numbers and the website address are fixed at build time, while the notices path
// is worked out from the running program's location.
std::string AboutVersionLabel(const std::string& version) {
    return "Version " + (version.empty() ? std::string("Unknown") : version);
}

std::string AboutExtendCredit() {
    return "Extend uses a virtual display output switched on through the Pondrell Screen Display Service.";
}

// The compiler joins the pieces into one literal, so each version macro must itself be a string
// literal; a bare number would not compile.
std::string AboutLibraryCredits() {
    // Three lines of the label's width at 10 points; the window's tests check that it fits.
    return "WebRTC layer: libnice " PONDRELL_VERSION_NICE " (LGPL-2.1), OpenSSL " PONDRELL_VERSION_OPENSSL
           " (Apache-2.0), libsrtp2 " PONDRELL_VERSION_SRTP2 ", usrsctp " PONDRELL_VERSION_USRSCTP
           " (BSD). FFmpeg libavcodec " PONDRELL_VERSION_AVCODEC " (LGPL-2.1+), x264 " PONDRELL_VERSION_X264
           ", x265 " PONDRELL_VERSION_X265 " (GPL-2+); oneVPL dispatcher " PONDRELL_VERSION_VPL
           " (MIT), loaded at run time. Qt " QT_VERSION_STR " (LGPL-3); SDL2 " PONDRELL_VERSION_SDL2 " (zlib).";
}

std::string AboutUpdatesText() {
    return "Pondrell Screen checks its signed update feed once a day. A new version is downloaded, verified and "
           "shown to you; nothing is installed or run automatically.";
}

std::string AboutLegalNotice() {
    return "Copyright \u00A9 2026 the Pondrell Screen authors. "
           "Pondrell Screen is a Linux display sharing utility.";
}

std::string AboutWebsiteUrl() { return PONDRELL_WEBSITE_URL; }

std::string ThirdPartyNoticesPath() {
    std::error_code error;
    // Resolves the program's own file, so the working directory does not matter: /opt/app/screen
    // gives /opt/app/ThirdPartyNotices.txt. The error_code overload does not throw when the link
    // cannot be read.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return (program.parent_path() / "ThirdPartyNotices.txt").string();
}

}  // namespace Screen
