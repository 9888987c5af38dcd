/*
 * Writes an HTTP/1.1 request as text and parses the reply from byte pieces of any size, without
 * doing any input or output itself. The caller passes what it reads to feed() until that returns
 * false, calls finish() when the connection closes, and collects the result with take(). Unparsed
 * bytes wait in `pending_` while `state_` says what they should be: the head, then a body framed
 * by length, by chunks or by the close. `done` and `failed` are final, and max_reply_ bounds the
 * body in each framing.
 */
#include "net/http_stream.h"

#include <algorithm>

#include "core/debug.h"
#include "core/text.h"
#include "net/http_detail.h"

namespace qv::net::detail {

// Headers are written as they stand, so they must have passed header_error() before.
std::string http_request_text(const HttpRequest& request) {
    std::string out = request.method + " " + url_target(request.url) + " HTTP/1.1\r\n";
    if (!has_header(request.headers, "Host")) {
        std::string host = url_host(request.url);
        // url_host() took the brackets off an IPv6 address; the Host field needs them back.
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        out += "Host: " + host + "\r\n";
    }
    for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
    // An empty POST or PUT still states a length of 0, so that the server does not wait for a body
    // or refuse the request.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT")
        out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += request.body;
    return out;
}

// Returns false so that a parsing step can end with `return fail(...)`.
bool HttpReplyReader::fail(std::string error) {
    state_ = State::failed;
    response_.error = std::move(error);
    pending_.clear();
    return false;
}

// Without a complete line `pending_` stays untouched, and the next feed() tries again with more
// bytes. Both CRLF and a bare LF end a line.
bool HttpReplyReader::next_line(std::string& line) {
    auto end = pending_.find('\n');
    if (end == std::string::npos) return false;
    line.assign(pending_, 0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pending_.erase(0, end + 1);
    return true;
}

bool HttpReplyReader::append_body(std::string_view bytes) {
    // The body never exceeds max_reply_, so the subtraction cannot wrap, whereas adding the two
    // sizes could. With a limit of 100 and 90 bytes held, 11 more fail.
    if (bytes.size() > max_reply_ - response_.body.size()) return fail(too_large_error(max_reply_));
    response_.body.append(bytes);
    return true;
}

// Parses a head whose closing blank line feed() has already removed, then chooses the state that
// reads the body.
bool HttpReplyReader::take_head(std::string_view head) {
    std::size_t at = 0;
    bool first = true;
    while (at < head.size()) {
        auto end = head.find('\n', at);
        std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? head.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (first) {
            // "HTTP/1.1 200 OK"
            if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12 || line[8] != ' ')
                return fail("Malformed status line: " + log_safe(line, 128));
            // The code sits at indexes 9 to 11 of "HTTP/1.1 200 OK"; index 12 must be a space or
            // the end of the line, so "HTTP/1.1 2000" is refused.
            std::optional<int64_t> status = parse_int64(line.substr(9, 3));
            if (!status || *status < 100 || *status > 999 || (line.size() > 12 && line[12] != ' '))
                return fail("Malformed status line: " + log_safe(line, 128));
            response_.status = static_cast<long>(*status);
            first = false;
        }
        take_header_line(line, response_);
    }
    if (first) return fail("Empty reply head");
    if (response_.status < 200) {
        state_ = State::head;  // an interim reply: the real one follows
        return true;
    }
    std::optional<std::string> length;
    bool chunked = false;
    for (const auto& [name, value] : response_.headers) {
        const std::string folded = lower(name);
        if (folded == "transfer-encoding") chunked = lower(trim_view(value)).find("chunked") != std::string::npos;
        else if (folded == "content-length") length = trim(value);
    }
    // These statuses never carry a body, whatever their headers say, so this test comes before the
    // framing ones. Chunked coding in turn overrides a Content-Length, as HTTP/1.1 requires.
    if (response_.status == 204 || response_.status == 304) {
        state_ = State::done;
    } else if (chunked) {
        state_ = State::chunk_size;
    } else if (length) {
        std::optional<int64_t> n = parse_int64(*length);
        if (!n || *n < 0) return fail("Malformed Content-Length: " + log_safe(*length, 64));
        // An announced length over the limit fails at once, before any of the body is taken.
        if (static_cast<uint64_t>(*n) > max_reply_) return fail(too_large_error(max_reply_));
        left_ = static_cast<std::size_t>(*n);
        state_ = left_ == 0 ? State::done : State::length;
    } else {
        state_ = State::until_close;
    }
    return true;
}

// Each turn handles one state and loops on, since one piece may hold the head, several chunks and
// the end. True asks for more bytes; false means the reply is complete or has failed, which take()
// tells apart.
bool HttpReplyReader::feed(std::string_view bytes) {
    if (state_ == State::done || state_ == State::failed) return false;
    pending_.append(bytes);
    std::string line;
    while (true) {
        switch (state_) {
            case State::head: {
                auto end = pending_.find("\n\r\n");
                std::size_t skip = 3;
                // Whichever blank line comes first ends the head; otherwise a later one inside the
                // body could be taken for it. In "HTTP/1.1 200 OK\r\n\r\nhi" `end` is 16: the head
                // keeps 17 bytes, 19 are erased and "hi" remains.
                if (auto bare = pending_.find("\n\n"); bare != std::string::npos && (end == std::string::npos || bare < end)) {
                    end = bare;
                    skip = 2;
                }
                if (end == std::string::npos) {
                    if (pending_.size() > MAX_REPLY_HEAD)
                        return fail("Reply head larger than " + std::to_string(MAX_REPLY_HEAD) + " bytes");
                    return true;
                }
                // A head that arrives complete in one piece skips the check above, so the limit is
                // applied here as well.
                if (end + skip > MAX_REPLY_HEAD)
                    return fail("Reply head larger than " + std::to_string(MAX_REPLY_HEAD) + " bytes");
                std::string head = pending_.substr(0, end + 1);
                pending_.erase(0, end + skip);
                if (!take_head(head)) return false;
                break;
            }
            case State::length: {
                std::size_t n = std::min(left_, pending_.size());
                if (!append_body(std::string_view(pending_).substr(0, n))) return false;
                pending_.erase(0, n);
                left_ -= n;
                if (left_ == 0) state_ = State::done;
                else return true;
                break;
            }
            case State::until_close:
                // Nothing in the data marks the end of such a body; only finish() can complete it.
                if (!append_body(pending_)) return false;
                pending_.clear();
                return true;
            case State::chunk_size: {
                if (!next_line(line)) {
                    if (pending_.size() > 1024) return fail("Malformed chunk size line");
                    return true;
                }
                // Extensions after a semicolon are ignored: "1a;x=y" gives "1a", 26 bytes.
                std::string_view size = trim_view(std::string_view(line).substr(0, line.find(';')));
                // Fifteen hex digits are 60 bits, so std::stoull cannot overflow; the digit check
                // also keeps out the signs and "0x" it would accept.
                if (size.empty() || size.size() > 15 ||
                    size.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
                    return fail("Malformed chunk size: " + log_safe(line, 64));
                left_ = static_cast<std::size_t>(std::stoull(std::string(size), nullptr, 16));
                if (left_ > max_reply_ - response_.body.size()) return fail(too_large_error(max_reply_));
                state_ = left_ == 0 ? State::trailers : State::chunk_data;
                break;
            }
            case State::chunk_data: {
                std::size_t n = std::min(left_, pending_.size());
                if (!append_body(std::string_view(pending_).substr(0, n))) return false;
                pending_.erase(0, n);
                left_ -= n;
                if (left_ > 0) return true;
                state_ = State::chunk_end;
                break;
            }
            case State::chunk_end:
                if (!next_line(line)) {
                    // Only a line break may follow a chunk's data, so more than two bytes without
                    // one cannot become valid.
                    if (pending_.size() > 2) return fail("Malformed chunk end");
                    return true;
                }
                if (!line.empty()) return fail("Malformed chunk end");
                state_ = State::chunk_size;
                break;
            // Trailer fields are read past and not stored; the blank line after them completes the
            // reply.
            case State::trailers:
                if (!next_line(line)) {
                    if (pending_.size() > MAX_REPLY_HEAD) return fail("Malformed chunk trailers");
                    return true;
                }
                if (line.empty()) state_ = State::done;
                break;
            case State::done:
                pending_.clear();
                return false;
            case State::failed:
                return false;
        }
    }
}

void HttpReplyReader::finish() {
    if (state_ == State::until_close) state_ = State::done;
    if (state_ == State::done || state_ == State::failed) return;
    // The status is still 0 only if no head was parsed. After an interim 100 reply it is 100, so a
    // close there counts as an incomplete reply.
    fail(state_ == State::head && pending_.empty() && response_.status == 0
             ? "Empty reply from server"
             : "Connection closed before the reply was complete");
}

HttpResponse HttpReplyReader::take() {
    HttpResponse out = std::move(response_);
    response_ = {};
    out.ok = state_ == State::done;
    // A partial reply is not handed out: unless parsing reached `done`, status, headers and body
    // are cleared and `error` is filled, even when finish() was not called.
    if (!out.ok) {
        if (out.error.empty()) out.error = "Connection closed before the reply was complete";
        out.status = 0;
        out.headers.clear();
        out.body.clear();
    }
    return out;
}

}  // namespace qv::net::detail
