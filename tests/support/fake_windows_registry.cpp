/*
 * Serves registry keys from a flat map of full paths. A key object holds only its path and looks
 * its data up in the registry on each call, while its constructor and destructor keep the open and
 * close counts.
 */
#include "support/fake_windows_registry.h"

#include <stdexcept>

namespace qv::test {
namespace {

class FakeKey : public platform::RegistryKey {
public:
    FakeKey(const FakeWindowsRegistry& registry, std::string path) : registry_(registry), path_(std::move(path)) {
        ++registry_.opened;
    }
    ~FakeKey() override { ++registry_.closed; }

    std::optional<std::string> subkey_name(std::uint32_t index) const override {
        const auto& subkeys = registry_.keys.at(path_).subkeys;
        // Running past the last index is how a caller learns that the enumeration is over.
        if (index >= subkeys.size()) return std::nullopt;
        return subkeys[index];
    }
    std::unique_ptr<platform::RegistryKey> open_subkey(const std::string& name) const override {
        // A child needs its own entry in the map: opening "App" under "SOFTWARE" looks up
        // "SOFTWARE\App", and being listed in the parent's subkeys is not enough.
        return registry_.open_local_machine(path_ + "\\" + name);
    }
    std::optional<platform::RegistryValue> value(const std::string& name) const override {
        const auto& values = registry_.keys.at(path_).values;
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }

private:
    // Held by reference, so the registry must outlive its keys.
    const FakeWindowsRegistry& registry_;
    std::string path_;
};

}  // namespace

std::unique_ptr<platform::RegistryKey> FakeWindowsRegistry::open_local_machine(const std::string& subkey) const {
    if (!keys.count(subkey) || unopenable.count(subkey)) return nullptr;
    return std::make_unique<FakeKey>(*this, subkey);
}

std::string FakeWindowsRegistry::release() const {
    if (!release_text) throw std::runtime_error("release name not available");
    return *release_text;
}

}  // namespace qv::test
