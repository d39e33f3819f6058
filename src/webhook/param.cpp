#include "webhook/param.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace kestrune::webhook {
namespace {

// Go's %v of a float64: shortest round-trip digits, fixed notation for decimal exponents -4..5,
// otherwise d.ddde±XX.
void appendFloat(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    if (!sci.empty() && sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') {
            digits += c;
        }
    }
    int exp = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (!exp_text.empty() && exp_text[0] == '+') {
        exp_text.remove_prefix(1);
    }
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    if (exp < -4 || exp > 5) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        int mag = exp < 0 ? -exp : exp;
        if (mag < 10) {
            out += '0';
        }
        out += std::to_string(mag);
        return;
    }
    if (exp < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
        return;
    }
    auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        return;
    }
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
}

}  // namespace

void AppendPlainText(std::string& out, const util::json::Value& value) {
    using Type = util::json::Value::value_t;
    switch (value.type()) {
        case Type::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Type::string:
            out += value.get_ref<const std::string&>();
            return;
        case Type::number_integer:
            out += std::to_string(value.get<int64_t>());
            return;
        case Type::number_unsigned:
            out += std::to_string(value.get<uint64_t>());
            return;
        case Type::number_float:
            appendFloat(out, value.get<double>());
            return;
        case Type::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) {
                    out += ' ';
                }
                first = false;
                AppendPlainText(out, element);
            }
            out += ']';
            return;
        }
        case Type::object: {
            // Objects of Value are std::map: members already in ascending byte order.
            out += "map[";
            bool first = true;
            for (const auto& [name, member] : value.items()) {
                if (!first) {
                    out += ' ';
                }
                first = false;
                out += name;
                out += ':';
                AppendPlainText(out, member);
            }
            out += ']';
            return;
        }
        default:
            out += "<nil>";
            return;
    }
}

std::string plainText(const util::json::Value& value) {
    std::string out;
    AppendPlainText(out, value);
    return out;
}

}  // namespace kestrune::webhook
