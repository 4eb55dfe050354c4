/*
 * Stands in for the system's power requests in tests: it hands out request numbers, logs calls as
 * text and returns error codes the test has scripted. A test fills the public error fields before
 * the code under test runs, then reads the log and the set of open requests. Setting and clearing
 * share one helper, so both are logged and scripted alike. There is no locking.
 */
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Platform/Power/PowerRequestApi.h"

namespace TestSupport {

// Power requests that only record their calls ("create", "set system", "clear display",
// "close", ...) and fail where the script says so.
class FakePowerRequestApi : public Platform::Power::IPowerRequestApi {
public:
    using Type = Platform::Power::PowerRequestType;

    std::uint32_t createError = 0;
    std::map<Type, std::uint32_t> setErrors;
    std::map<Type, std::uint32_t> clearErrors;
    std::vector<std::string> calls;
    // Requests made and not closed.
    std::set<Platform::Power::PowerRequestId> open;

    std::uint32_t CreateRequest(const std::string& reason, Platform::Power::PowerRequestId& request) override {
        calls.push_back("create " + reason);
        // The caller's variable is reset first, so a scripted failure leaves it at kNoPowerRequest
        // and adds nothing to open.
        request = Platform::Power::kNoPowerRequest;
        if (createError != 0) {
            return createError;
        }
        request = nextId_++;
        open.insert(request);
        return 0;
    }
    std::uint32_t SetRequest(Platform::Power::PowerRequestId request, Type type) override {
        return Record("set", request, type, setErrors);
    }
    std::uint32_t ClearRequest(Platform::Power::PowerRequestId request, Type type) override {
        return Record("clear", request, type, clearErrors);
    }
    void CloseRequest(Platform::Power::PowerRequestId request) override {
        calls.push_back("close");
        open.erase(request);
    }

private:
    std::uint32_t Record(const char* verb, Platform::Power::PowerRequestId request, Type type,
                         const std::map<Type, std::uint32_t>& errors) {
        // The call is logged even when it is scripted to fail. Clearing the display type of a
        // closed request gives "clear display (not open)".
        calls.push_back(std::string(verb) + (type == Type::SystemRequired ? " system" : " display") +
                        (open.count(request) == 1 ? "" : " (not open)"));
        const auto it = errors.find(type);
        return it == errors.end() ? 0 : it->second;
    }

    Platform::Power::PowerRequestId nextId_ = 1;
};

}  // namespace TestSupport
