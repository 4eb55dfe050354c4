#pragma once

#include <string>

namespace Screen {

// "Version " + the product version, "Unknown" in its place when it is empty.
std::string AboutVersionLabel(const std::string& version);
// The credit lines of the About window; library versions are those the program was built with.
std::string AboutExtendCredit();
std::string AboutLibraryCredits();
std::string AboutUpdatesText();
std::string AboutLegalNotice();

// The address "Pondrell Website" opens.
std::string AboutWebsiteUrl();
// The third-party notices file, installed beside the program.
std::string ThirdPartyNoticesPath();

}  // namespace Screen
