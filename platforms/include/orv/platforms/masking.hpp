// Masking of recorded exchanges. Runs inside the library before anything leaves the
// process; the cut to 1 MB comes after masking so that nothing escapes it by the cut.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orv::platforms {

inline constexpr std::size_t kBodyCap = 1024 * 1024;
inline constexpr std::string_view kSecretPlaceholder = "[已加密]";
inline constexpr std::string_view kPasswordMask = "******";

// Keys named like password, passwd, pwd (any case, anywhere in the key).
bool is_password_key(std::string_view key);

// Mainland mobile numbers (1[3-9] + 9 digits) keep the first 3 and last 4 digits,
// 18-character ID numbers the first 6 and last 4.
std::string mask_numbers(std::string_view text);

// Password values in JSON text ("key": value) and in form text (key=value&…), then the
// numbers. Token fields (exact key names, any case) become "[已加密]" and their clear
// values go to `secrets` under "<prefix>body.<key>".
std::string mask_text(std::string_view text, const std::vector<std::string>& token_fields = {},
                      std::map<std::string, std::string>* secrets = nullptr, std::string_view prefix = "");

// A body ready for the record.
struct RecordedBody {
    std::string text;       // masked and cut, or Base64 of the (cut) bytes when binary
    std::int64_t size = 0;  // of the body as sent or received
    bool truncated = false;
    bool base64 = false;
};
// Binary (multipart, images, octet-stream or not UTF-8): Base64, not masked.
RecordedBody record_body(std::string_view body, std::string_view content_type,
                         const std::vector<std::string>& token_fields = {},
                         std::map<std::string, std::string>* secrets = nullptr, std::string_view prefix = "");

// Cookie, Set-Cookie, Authorization and the adapter's token headers become "[已加密]";
// clear values go to secrets["<prefix><Header>"]. Other header values have numbers masked.
void mask_headers(std::map<std::string, std::string>& headers, std::map<std::string, std::string>& secrets,
                  std::string_view prefix, const std::vector<std::string>& token_headers = {});

}  // namespace orv::platforms
