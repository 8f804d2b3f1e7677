// Building SQL text in one UTF-8 buffer and turning it into a Python str once.
#pragma once

#include "sqlcraft.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace sqlcraft {

// The UTF-8 text of a str, with lone surrogates passed through.
// `scratch` keeps the bytes alive when they had to be encoded.
std::string_view utf8_of_any(PyObject* s, std::string& scratch, bool& surrogates);
inline std::string_view utf8_of(PyObject* s, std::string& scratch, bool& surrogates) {
    // Names and keywords are nearly always ASCII, whose bytes are the UTF-8.
    if (PyUnicode_IS_COMPACT_ASCII(s)) {
        return {static_cast<const char*>(PyUnicode_DATA(s)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s))};
    }
    return utf8_of_any(s, scratch, surrogates);
}

class SqlText {
public:
    SqlText() = default;
    SqlText(const SqlText&) = delete;
    SqlText& operator=(const SqlText&) = delete;

    template <std::size_t N>
    SqlText& lit(const char (&s)[N]) {
        put(s, N - 1);
        return *this;
    }
    SqlText& raw(std::string_view s) {
        put(s.data(), s.size());
        return *this;
    }
    SqlText& blanks(std::size_t n) {
        reserve(n);
        std::memset(data_ + len_, ' ', n);
        len_ += n;
        return *this;
    }

    // The text of a str (exact or subclass).
    SqlText& str(PyObject* s) {
        std::string_view v = utf8(s);
        put(v.data(), v.size());
        return *this;
    }
    // The text of a str with every occurrence of `quote` (a non-empty str) doubled.
    SqlText& str_doubling(PyObject* s, PyObject* quote);
    // The text of a str with every single quote doubled, and every backslash
    // too when `backslashes` is set: the inside of a SQL string literal.
    SqlText& literal_body(PyObject* s, bool backslashes);
    // The UTF-8 bytes of a str, two hex digits each.
    SqlText& hex(PyObject* s);
    // An exact int in decimal.
    SqlText& integer(PyObject* v);
    // format(obj, ""): what an f-string writes for the object.
    SqlText& text_form(PyObject* obj);

    // The statements run through SQLAlchemy's text(), which reads ":name"
    // as a bind placeholder anywhere, even inside a quoted name or a string
    // literal, and on compiling drops one backslash before a colon whose word
    // run is not followed by another colon. A backslash before every colon
    // from `start` on is therefore exact for any text: no colon there can
    // start a placeholder, and since no colon stands right after a word run
    // any more, every added backslash (and only it) is dropped again, so a
    // backslash of the name's own survives. The text after `start` must not
    // be followed directly by a colon.
    void escape_binds_from(std::size_t start);
    std::size_t size() const { return len_; }

    // Replaces this text by another's.
    void assign(const SqlText& other);
    std::string_view bytes() const { return {data_, len_}; }

    py::object finish() const;

private:
    // Most statements fit the inline buffer; longer ones move to the heap.
    static constexpr std::size_t kInline = 480;

    void put(const char* s, std::size_t n) {
        reserve(n);
        std::memcpy(data_ + len_, s, n);
        len_ += n;
    }
    void reserve(std::size_t more) {
        if (len_ + more > cap_) grow(len_ + more);
    }
    void grow(std::size_t need);
    std::string_view utf8(PyObject* s) { return utf8_of(s, scratch_, surrogates_); }

    char inline_[kInline];
    char* data_ = inline_;
    std::size_t len_ = 0;
    std::size_t cap_ = kInline;
    std::unique_ptr<char[]> heap_;
    std::string scratch_;
    bool surrogates_ = false;  // some piece needed "surrogatepass"
};

// Whether SQL text has an ORDER BY of its own at the top level: outside
// string literals, quoted names, comments and parentheses.
bool has_top_level_order_by(std::string_view sql);

// Letters, digits, "_", "$" and "#", starting with a letter, in parts
// separated by single dots: what a database reads as a bare name.
bool is_plain_identifier(PyObject* s);

// a + b for two exact ints, in decimal.
void append_sum(SqlText& out, PyObject* a, PyObject* b);

}  // namespace sqlcraft
