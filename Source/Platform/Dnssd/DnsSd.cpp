/*
 * Defines the interface's virtual destructor out of line, in one place.
 */
#include "Platform/Dnssd/DnsSd.h"

namespace Platform::Dnssd {

IDnsSd::~IDnsSd() = default;

}  // namespace Platform::Dnssd
