#pragma once

#include "Platform/Files/FileIo.h"

namespace Tools {

using UniqueFd = Platform::Files::UniqueFd;

}  // namespace Tools
