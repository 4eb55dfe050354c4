#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "H264Framing.h"
#include "H264SpsParser.h"

// The texts the H.264 decoder logs about a packet and its SPS.
namespace ShareScreen {

std::string H264ProfileName(std::uint32_t profileIdc);
std::string H264ChromaName(std::uint32_t chromaFormatIdc);
std::string H264LevelName(std::uint32_t levelIdc);
// "profile=Main(77) level=4.0 chroma=4:2:0 separateColorPlane=NO frame=1920x1080".
std::string DescribeSps(const SpsInfo& info);
// Up to 16 bytes as upper-case hexadecimal pairs separated by spaces.
std::string HexPrefix(const std::uint8_t* data, std::size_t size);
// "7,8,5", at most 10 types then ",..."; "(none)" for no units.
std::string NalTypeList(const std::vector<NaluView>& units);
std::string DescribeNaluFraming(const std::uint8_t* data, std::size_t size, const std::vector<NaluView>& units,
                                bool startCode, bool lengthPrefixed);

}  // namespace ShareScreen
