#pragma once
// A registry scripted by the test: keys are paths under HKEY_LOCAL_MACHINE,
// each with its subkeys in enumeration order and its values. Counts every
// key opened and closed so tests can check that none is left open.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/windows_registry.h"

namespace qv::test {

class FakeWindowsRegistry : public platform::WindowsRegistry {
public:
    struct Key {
        std::vector<std::string> subkeys;  // in enumeration order
        std::map<std::string, platform::RegistryValue> values;
    };
    // Full path ("SOFTWARE\\...\\Uninstall\\{id}") -> key.
    std::map<std::string, Key> keys;
    // Paths that exist but cannot be opened.
    std::set<std::string> unopenable;
    std::optional<std::string> release_text;  // release() throws when unset

    mutable int opened = 0;
    mutable int closed = 0;

    std::unique_ptr<platform::RegistryKey> open_local_machine(const std::string& subkey) const override;
    std::string release() const override;
};

}  // namespace qv::test
