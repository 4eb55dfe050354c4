#pragma once

#include <cstdint>
#include <string>

#include "DisplayService/ManageService.h"
#include "DisplayService/UnitFile.h"

struct sd_bus;

namespace DisplayService {

// The service's systemd unit through the manager's D-Bus interface on the system bus
// (org.freedesktop.systemd1). Install writes the unit file, reloads the manager and enables
// the unit; Delete disables it, removes the file and reloads.
class SystemdServiceManager final : public IServiceManager {
public:
    explicit SystemdServiceManager(std::string unitFolder = kUnitFolder);
    ~SystemdServiceManager() override;
    SystemdServiceManager(const SystemdServiceManager&) = delete;
    SystemdServiceManager& operator=(const SystemdServiceManager&) = delete;

    std::uint32_t Open() override;
    std::uint32_t Install(const std::string& programPath) override;
    std::uint32_t Start() override;
    std::uint32_t Stop() override;
    std::uint32_t Delete() override;
    std::uint32_t Query(ServiceRunState& state, std::uint32_t& exitCode) override;

private:
    std::uint32_t Connect();
    std::uint32_t UnitPath(std::string& path);
    std::uint32_t UnitProperty(const char* interface, const char* name, std::string& value);
    std::uint32_t ServiceExitStatus(std::uint32_t& exitCode);
    std::uint32_t Reload();

    std::string unitFolder_;
    sd_bus* bus_ = nullptr;
};

}  // namespace DisplayService
