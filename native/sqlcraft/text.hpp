// Building SQL text in one UTF-8 buffer and turning it into a Python str once.
#pragma once

#include "sqlcraft.hpp"

#include <string>
#include <string_view>

namespace sqlcraft {

class SqlText {
public:
    SqlText() { buf_.reserve(256); }

    template <std::size_t N>
    SqlText& lit(const char (&s)[N]) {
        buf_.append(s, N - 1);
        return *this;
    }
    SqlText& raw(std::string_view s) {
        buf_.append(s.data(), s.size());
        return *this;
    }
    SqlText& blanks(std::size_t n) {
        buf_.append(n, ' ');
        return *this;
    }

    // The text of a str (exact or subclass).
    SqlText& str(PyObject* s);
    // The text of a str with every occurrence of `quote` (a non-empty str) doubled.
    SqlText& str_doubling(PyObject* s, PyObject* quote);
    // The text of a str with every single quote doubled, and every backslash
    // too when `backslashes` is set: the inside of a SQL string literal.
    SqlText& literal_body(PyObject* s, bool backslashes);
    // An exact int in decimal.
    SqlText& integer(PyObject* v);
    // format(obj, ""): what an f-string writes for the object.
    SqlText& text_form(PyObject* obj);

    // Takes over another text's content in place of this one's.
    void assign(SqlText&& other);
    const std::string& bytes() const { return buf_; }

    py::object finish() const;

private:
    std::string_view utf8(PyObject* s);

    std::string buf_;
    std::string scratch_;
    bool surrogates_ = false;  // some piece needed "surrogatepass"
};

// The UTF-8 text of a str, with lone surrogates passed through.
// `scratch` keeps the bytes alive when they had to be encoded.
std::string_view utf8_of(PyObject* s, std::string& scratch, bool& surrogates);

// Whether SQL text has an ORDER BY of its own at the top level: outside
// string literals, quoted names, comments and parentheses.
bool has_top_level_order_by(std::string_view sql);

// Letters, digits, "_", "$" and "#", starting with a letter, in parts
// separated by single dots: what a database reads as a bare name.
bool is_plain_identifier(PyObject* s);

// a + b for two exact ints, in decimal.
void append_sum(SqlText& out, PyObject* a, PyObject* b);

}  // namespace sqlcraft
