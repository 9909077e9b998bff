// A section descriptor that writes a fixed body into the registry, for the storage's tests and its
// fuzzing harness (no test framework needed).
#pragma once

#include "db/runtime/byte_stream.h"
#include "db/storage/storage.h"

#include <cstdint>
#include <string>
#include <utility>

namespace storage_test {

class body_sect_info_t final : public kvd::sect_info_t {
public:
    body_sect_info_t(int32_t kind, std::u16string name, std::string body)
        : kind_(kind), name_(std::move(name)), body_(std::move(body)) {}
    int32_t kind() const override { return kind_; }
    const char16_t* name() const override { return name_.c_str(); }
    bool writes_body() const override { return true; }
    bool write_body(kvd::sess_t& stream) const override {
        stream.write(body_.data(), body_.size());
        return true;
    }

private:
    int32_t kind_;
    std::u16string name_;
    std::string body_;
};

}  // namespace storage_test
