#pragma once
// HTTP/1.1 written to and read from a byte stream that is not a TCP
// connection of the HTTP stack (a named pipe on Windows): the request text
// and the reading of the reply, the same on every system.
#include <cstddef>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace qv::net::detail {

// Largest reply head (status line and headers) taken.
inline constexpr std::size_t MAX_REPLY_HEAD = 64u * 1024u;

// The bytes of `request` as sent on the stream: the request line with the
// URL's path and query, Host (unless the headers name one), the headers in
// their order, Content-Length when there is a body, "Connection: close".
std::string http_request_text(const HttpRequest& request);

// Reads one HTTP/1.1 reply from the pieces of a stream: interim 1xx replies
// are passed over, the body is framed by Content-Length, by chunks or by the
// end of the stream, and a body longer than `max_reply` fails at once.
class HttpReplyReader {
public:
    explicit HttpReplyReader(std::size_t max_reply) : max_reply_(max_reply) {}

    // Takes the next bytes; false once the reply is complete or has failed
    // (bytes after a complete reply are ignored).
    bool feed(std::string_view bytes);
    // The stream has ended: a reply framed by the end of the stream is
    // complete, any other that is not yet is a failure.
    void finish();

    bool complete() const { return state_ == State::done; }
    bool failed() const { return state_ == State::failed; }
    // The reply: ok with status, reason, headers and body when complete;
    // otherwise not ok with the reason in `error`.
    HttpResponse take();

private:
    enum class State { head, length, chunk_size, chunk_data, chunk_end, trailers, until_close, done, failed };
    bool fail(std::string error);
    bool take_head(std::string_view head);
    bool append_body(std::string_view bytes);
    // The next line of `pending_` (without its line break), or false.
    bool next_line(std::string& line);

    std::size_t max_reply_;
    State state_ = State::head;
    std::string pending_;
    std::size_t left_ = 0;  // bytes of the body or chunk still to come
    HttpResponse response_;
};

}  // namespace qv::net::detail
