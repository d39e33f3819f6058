#pragma once

// Lenient decoding of a parsed configuration tree into records described by Fields<> tables.
// Values convert the way configuration files are written by hand: "8080" fills a number, 1 fills
// a boolean, "a,b" fills a list. Every failure is collected with its key path, so one run reports
// them all.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kestrune::config {

// Integers with the base taken from the prefix (0x hexadecimal, 0o or a leading 0 octal, 0b
// binary, else decimal; underscores allowed between digits), range-checked to bits; errors read
// "strconv.ParseInt: parsing \"abc\": invalid syntax" or "... value out of range".
Result<int64_t> ParseInt(std::string_view text, int bits);
Result<uint64_t> ParseUint(std::string_view text, int bits);
// 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view text);
class Decoder {
public:
    template <class T>
    void Decode(const util::json::Value& value, const std::string& path, T& dst);

    // "N error(s) decoding:\n\n* ..." with the failures sorted, or success.
    Result<void> Finish() const;

    bool Text(const util::json::Value& value, const std::string& path, std::string& dst);
    bool Bool(const util::json::Value& value, const std::string& path, bool& dst);
    // N is int64_t or uint64_t; bits narrows the accepted range to that of the field's type.
    template <class N>
    bool Integer(const util::json::Value& value,
                 const std::string& path,
                 int bits,
                 std::string_view type,
                 N& dst);
    // A record needs an object; records the failure otherwise.
    bool Object(const util::json::Value& value, const std::string& path);

    // The member of object that fills field: same spelling first, then ignoring ASCII case.
    static const util::json::Value* Find(const util::json::Value& object, std::string_view field);
    static std::string Join(const std::string& path, std::string_view field);
    static std::vector<std::string> SplitList(const std::string& text);

private:
    template <class T>
    struct IsOptional : std::false_type {};
    template <class T>
    struct IsOptional<std::optional<T>> : std::true_type {};
    template <class T>
    struct IsVector : std::false_type {};
    template <class T>
    struct IsVector<std::vector<T>> : std::true_type {};
    template <class T>
    struct IsMap : std::false_type {};
    template <class T>
    struct IsMap<std::map<std::string, T>> : std::true_type {};

    template <class T>
    static constexpr std::string_view goIntName() {
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
            return std::is_signed_v<T> ? "int" : "uint";
        } else if constexpr (std::numeric_limits<T>::digits == 16) {
            return "uint16";
        } else if constexpr (std::numeric_limits<T>::digits == 15) {
            return "int16";
        } else if constexpr (std::numeric_limits<T>::digits == 32) {
            return "uint32";
        } else if constexpr (std::numeric_limits<T>::digits == 31) {
            return "int32";
        } else if constexpr (std::numeric_limits<T>::digits == 8) {
            return "uint8";
        } else {
            return "int8";
        }
    }

    template <class U>
    void decodeList(const util::json::Value& value, const std::string& path, std::vector<U>& dst);
    template <class T>
    void decodeRecord(const util::json::Value& value, const std::string& path, T& dst);
    template <class U>
    void decodeMap(const util::json::Value& value,
                   const std::string& path,
                   std::map<std::string, U>& dst);

    std::vector<std::string> errors_;
};

template <class T>
void Decoder::Decode(const util::json::Value& value, const std::string& path, T& dst) {
    // A key without a value leaves the field as it is.
    if (value.is_null()) {
        return;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        Text(value, path, dst);
    } else if constexpr (std::is_same_v<T, bool>) {
        Bool(value, path, dst);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        int64_t number = 0;
        if (Integer(value, path, std::numeric_limits<T>::digits + 1, goIntName<T>(), number)) {
            dst = static_cast<T>(number);
        }
    } else if constexpr (std::is_integral_v<T>) {
        uint64_t number = 0;
        if (Integer(value, path, std::numeric_limits<T>::digits, goIntName<T>(), number)) {
            dst = static_cast<T>(number);
        }
    } else if constexpr (IsOptional<T>::value) {
        typename T::value_type inner{};
        Decode(value, path, inner);
        dst = std::move(inner);
    } else if constexpr (IsVector<T>::value) {
        decodeList(value, path, dst);
    } else if constexpr (IsMap<T>::value) {
        decodeMap(value, path, dst);
    } else if constexpr (util::json::IsRecord<T>::value) {
        decodeRecord(value, path, dst);
    } else {
        static_assert(util::json::IsRecord<T>::value, "field type not supported by the loader");
    }
}

template <class U>
void Decoder::decodeList(const util::json::Value& value,
                         const std::string& path,
                         std::vector<U>& dst) {
    auto element = [&path](size_t i) { return path + "[" + std::to_string(i) + "]"; };
    if (value.is_string()) {
        auto parts = SplitList(value.get_ref<const std::string&>());
        dst.assign(parts.size(), U{});
        for (size_t i = 0; i < parts.size(); ++i) {
            Decode(util::json::Value(std::move(parts[i])), element(i), dst[i]);
        }
        return;
    }
    if (value.is_object() && value.empty()) {
        dst.clear();
        return;
    }
    if (!value.is_array()) {
        // A single value becomes the only element.
        dst.assign(1, U{});
        Decode(value, element(0), dst[0]);
        return;
    }
    dst.assign(value.size(), U{});
    for (size_t i = 0; i < value.size(); ++i) {
        Decode(value[i], element(i), dst[i]);
    }
}

template <class T>
void Decoder::decodeRecord(const util::json::Value& value, const std::string& path, T& dst) {
    if (!Object(value, path)) {
        return;
    }
    util::json::Fields<T>::Visit(
        [&](std::string_view field, auto& member, auto&&...) {
            if (const auto* child = Find(value, field)) {
                Decode(*child, Join(path, field), member);
            }
        },
        dst);
}

// Keys are kept as written (their case counts); each member decodes into a fresh element.
template <class U>
void Decoder::decodeMap(const util::json::Value& value,
                        const std::string& path,
                        std::map<std::string, U>& dst) {
    if (!Object(value, path)) {
        return;
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
        U element{};
        Decode(it.value(), Join(path, it.key()), element);
        dst[it.key()] = std::move(element);
    }
}

// Decodes a whole tree into a fresh record.
template <class T>
Result<void> DecodeTree(const util::json::Value& tree, T& dst) {
    Decoder decoder;
    decoder.Decode(tree, "", dst);
    return decoder.Finish();
}

}  // namespace kestrune::config
