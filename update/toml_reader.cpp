/*
 * Refuses forbidden control characters itself, then hands the text to the TOML library, and turns
 * either failure into a message with line and column, so callers need not catch a parse error.
 */
#include "update/toml_reader.hpp"

namespace velkaron_update::toml_reader {

std::expected<toml::table, std::string> parse(std::string_view text) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A carriage return passes only right before a line feed, so one at the very end is
        // refused. Bytes from 0x80 up pass here and are left to the parser.
        const bool allowed = c == '\t' || c == '\n' ||
                             (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ||
                             (c >= 0x20 && c != 0x7f);
        if (!allowed) {
            return std::unexpected("a control character that TOML does not allow (line " +
                                   std::to_string(line) + ", column " + std::to_string(column) + ")");
        }
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xc0) != 0x80) {
            // UTF-8 continuation bytes are not counted, so columns are code points: for the bytes
            // C3 A9 01 the error is at column 2, not 3.
            ++column;
        }
    }
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return std::unexpected(std::string(e.description()) + " (line " + std::to_string(at.line) +
                               ", column " + std::to_string(at.column) + ")");
    }
}

}  // namespace velkaron_update::toml_reader
