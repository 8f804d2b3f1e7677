/*
 * Gathers pieces of SQL as UTF-8 bytes in one growing buffer, doubling or escaping characters as
 * they are copied, and decodes the whole once in finish. A piece with lone surrogates sets a flag
 * that makes finish decode with the matching error handler. The scanners at the end don't touch
 * the buffer: they read finished text or a Python str to answer yes or no.
 */
#include "text.hpp"

#include <charconv>

namespace sqlcraft {

// The view borrows either from s, which must outlive it, or from scratch, which the next string
// that needs encoding overwrites.
std::string_view utf8_of_any(PyObject* s, std::string& scratch, bool& surrogates) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p != nullptr) return {p, static_cast<std::size_t>(n)};
    // Lone surrogates are legal in a Python str; carry them through the
    // buffer so that the finished text holds exactly what went in.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object bytes = hv::steal(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    scratch.assign(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    surrogates = true;
    return scratch;
}

void SqlText::grow(std::size_t need) {
    std::size_t cap = cap_ * 2;
    if (cap < need) cap = need;
    std::unique_ptr<char[]> bigger(new char[cap]);
    // Copy before heap_ takes the new block: data_ may point into the old one, which that
    // assignment frees.
    std::memcpy(bigger.get(), data_, len_);
    heap_ = std::move(bigger);
    data_ = heap_.get();
    cap_ = cap;
}

SqlText& SqlText::str_doubling(PyObject* s, PyObject* quote) {
    // The quote gets its own scratch because utf8(s) may overwrite scratch_ while q is still in
    // use.
    std::string quote_scratch;
    std::string_view q = utf8_of(quote, quote_scratch, surrogates_);
    std::string_view v = utf8(s);
    if (q.size() == 1) {
        // One quote byte (every dialect's): copy runs between its occurrences.
        reserve(2 * v.size());
        const char* p = v.data();
        const char* end = p + v.size();
        while (p < end) {
            const void* hit = std::memchr(p, q[0], static_cast<std::size_t>(end - p));
            // Each run includes the quote that ends it, and one more is added after it: with a
            // double quote, a"b is copied as a" then " then b, giving a""b.
            const char* stop = hit == nullptr ? end : static_cast<const char*>(hit) + 1;
            std::memcpy(data_ + len_, p, static_cast<std::size_t>(stop - p));
            len_ += static_cast<std::size_t>(stop - p);
            if (hit != nullptr) data_[len_++] = q[0];
            p = stop;
        }
        return *this;
    }
    // UTF-8 is self-synchronising, so a byte match is a match of whole
    // characters, found left to right without overlap as str.replace does.
    std::size_t pos = 0;
    // Each pass must move pos past a match, which is why the quote may not be empty: an empty one
    // would match at pos forever.
    while (true) {
        std::size_t hit = v.find(q, pos);
        if (hit == std::string_view::npos) break;
        put(v.data() + pos, hit + q.size() - pos);
        put(q.data(), q.size());
        pos = hit + q.size();
    }
    put(v.data() + pos, v.size() - pos);
    return *this;
}

SqlText& SqlText::literal_body(PyObject* s, bool backslashes) {
    std::string_view v = utf8(s);
    // Twice the length covers a text made only of doubled characters, so the loop can write
    // without further checks.
    reserve(2 * v.size());
    for (char c : v) {
        data_[len_++] = c;
        if (c == '\'' || (backslashes && c == '\\')) data_[len_++] = c;
    }
    return *this;
}

SqlText& SqlText::hex(PyObject* s) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string_view v = utf8(s);
    reserve(2 * v.size());
    for (char c : v) {
        // Without the unsigned cast, a byte from 0x80 up could be negative and index outside
        // kDigits. For é, the bytes C3 A9 become C3A9.
        auto byte = static_cast<unsigned char>(c);
        data_[len_++] = kDigits[byte >> 4];
        data_[len_++] = kDigits[byte & 0xF];
    }
    return *this;
}

SqlText& SqlText::integer(PyObject* v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow == 0) {
        // -1 is also a valid value, so only a pending exception marks it as an error.
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        char digits[24];
        auto res = std::to_chars(digits, digits + sizeof digits, x);
        put(digits, static_cast<std::size_t>(res.ptr - digits));
        return *this;
    }
    // Values beyond 64 bits take their decimal text from Python.
    py::object text = hv::steal(PyObject_Str(v));
    return str(text.ptr());
}

SqlText& SqlText::text_form(PyObject* obj) {
    // Only an exact str is copied directly, since a subclass may define its own __format__.
    if (PyUnicode_CheckExact(obj)) return str(obj);
    py::str text = hv::text_of(obj);
    return str(text.ptr());
}

void SqlText::escape_binds_from(std::size_t start) {
    if (start >= len_ || std::memchr(data_ + start, ':', len_ - start) == nullptr) return;
    // The tail is copied out first because the escaped text is longer and would overwrite bytes
    // not yet read. A tail of a:b becomes a\:b.
    std::string piece(data_ + start, len_ - start);
    len_ = start;
    reserve(2 * piece.size());
    for (char c : piece) {
        if (c == ':') data_[len_++] = '\\';
        data_[len_++] = c;
    }
}

// The other text must be a different object, since len_ is cleared before its length is read. The
// surrogate flag is never cleared here; ordinary UTF-8 decodes the same with it set.
void SqlText::assign(const SqlText& other) {
    len_ = 0;
    put(other.data_, other.len_);
    surrogates_ = surrogates_ || other.surrogates_;
}

py::object SqlText::finish() const {
    return hv::steal(PyUnicode_DecodeUTF8(data_, static_cast<Py_ssize_t>(len_),
                                          surrogates_ ? "surrogatepass" : nullptr));
}

void append_sum(SqlText& out, PyObject* a, PyObject* b) {
    int oa = 0, ob = 0;
    long long x = PyLong_AsLongLongAndOverflow(a, &oa);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    long long y = PyLong_AsLongLongAndOverflow(b, &ob);
    if (y == -1 && PyErr_Occurred()) throw py::error_already_set();
    long long sum = 0;
    // If either operand or the sum leaves the 64-bit range, as 9223372036854775807 + 1 does,
    // Python's own addition takes over below.
    if (oa == 0 && ob == 0 && !__builtin_add_overflow(x, y, &sum)) {
        py::object total = hv::steal(PyLong_FromLongLong(sum));
        out.integer(total.ptr());
        return;
    }
    py::object total = hv::steal(PyNumber_Add(a, b));
    out.integer(total.ptr());
}

namespace {

// Bytes from 0x80 up count as part of a name, so a word next to a non-ASCII letter isn't split
// there.
bool is_name_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' ||
           c == '#' || c == '$' || c >= 0x80;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Folds ASCII case in the text only, so upper must be given in capitals. Word boundaries are left
// to the caller.
bool same_word(std::string_view text, std::size_t at, std::string_view upper) {
    if (at + upper.size() > text.size()) return false;
    for (std::size_t k = 0; k < upper.size(); ++k) {
        char c = text[at + k];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[k]) return false;
    }
    return true;
}

// Index just past the quoted part that opens at `i` and closes with `close`
// (the closing character written twice stands for itself).
std::size_t skip_quoted(std::string_view sql, std::size_t i, char close) {
    std::size_t n = sql.size();
    ++i;
    while (i < n) {
        if (sql[i] == close) {
            // In 'it''s' the doubled quote is stepped over as a pair, and the scan ends after the
            // last one.
            if (i + 1 < n && sql[i + 1] == close) {
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    // An unclosed quote swallows the rest of the text.
    return n;
}

}  // namespace

bool has_top_level_order_by(std::string_view sql) {
    std::size_t n = sql.size();
    std::size_t i = 0;
    int depth = 0;
    while (i < n) {
        char c = sql[i];
        if (c == '\'' || c == '"') {
            i = skip_quoted(sql, i, c);
        } else if (c == '[') {
            i = skip_quoted(sql, i, ']');
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            std::size_t end = sql.find('\n', i);
            i = end == std::string_view::npos ? n : end + 1;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            std::size_t end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? n : end + 2;
        } else if (c == '(') {
            ++depth;
            ++i;
        } else if (c == ')') {
            // A stray closing parenthesis leaves the depth at 0, so later top-level text still
            // counts as top level.
            if (depth > 0) --depth;
            ++i;
        } else if (is_name_byte(static_cast<unsigned char>(c))) {
            std::size_t start = i;
            while (i < n && is_name_byte(static_cast<unsigned char>(sql[i]))) ++i;
            // The whole word was consumed above, so order_id or REORDER fails on length, and an
            // ORDER BY inside a subquery fails on depth.
            if (depth == 0 && i - start == 5 && same_word(sql, start, "ORDER")) {
                std::size_t j = i;
                while (j < n && is_blank(sql[j])) ++j;
                // Needs at least one blank before BY and no name byte after it, so ORDER BYTES
                // doesn't match.
                if (j > i && same_word(sql, j, "BY") &&
                    (j + 2 == n || !is_name_byte(static_cast<unsigned char>(sql[j + 2])))) {
                    return true;
                }
            }
        } else {
            ++i;
        }
    }
    return false;
}

bool is_plain_identifier(PyObject* s) {
    hv::check_status(hv::compat::unicode_ready(s));
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    // True while a part still lacks its first letter. It rejects .a and a..b at the dot, 1a and _a
    // at the first character, and a. or an empty string at the final return; dbo.t1 passes.
    bool part_start = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == '.') {
            if (part_start) return false;
            part_start = true;
        } else if (part_start) {
            if (!Py_UNICODE_ISALPHA(ch)) return false;
            part_start = false;
        } else if (!(Py_UNICODE_ISALPHA(ch) || Py_UNICODE_ISDECIMAL(ch) || ch == '_' || ch == '$' || ch == '#')) {
            return false;
        }
    }
    return !part_start;
}

}  // namespace sqlcraft
