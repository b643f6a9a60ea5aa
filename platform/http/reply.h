#pragma once

#include "platform/http/response_writer.h"

#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// Where interim replies go the moment they are made: the connection tries to send the
// pending bytes without waiting and leaves in `bytes` what it could not send yet.
class InterimSink {
public:
    virtual void SendNow(std::string& bytes) = 0;
    virtual bool Gone() const = 0;

protected:
    ~InterimSink() = default;
};

// The response writer of one connection, reused for each of its requests. The final
// status line and the handler's fields are laid out when the status is written (so later
// changes to the fields have no effect); the body is held until the handler returns, and
// Finish then completes the head with the fields the server owns.
class ReplyWriter final : public ResponseWriter {
public:
    explicit ReplyWriter(InterimSink& sink) : sink_(sink) {}

    // Starts a new reply for a request of this HTTP version and method.
    void Reset(unsigned version, bool headRequest);

    // Gives back the memory of the last reply (its fields, head and body), for a
    // connection that waits idle for its next request.
    void ReleaseStorage();

    boost::beast::http::fields& Header() override { return fields_; }
    void WriteHeader(std::int64_t status) override;
    boost::system::error_code Write(std::string_view bytes) override;

    // The final status, 0 while none was written.
    int Status() const { return status_; }
    bool WroteHeader() const { return status_ != 0; }
    // A "100 Continue" already went out through WriteHeader.
    bool ContinueSent() const { return continueSent_; }
    // The reply itself asks for the connection to end after it.
    bool WantsClose() const { return wantsClose_; }

    // Status 200 when the handler wrote none.
    void EnsureStatus();

    // Completes the head (status 200 if none was written). The reply is then
    // Pending() + Head() + Body().
    void Finish(bool keepAlive);

    std::string& Pending() { return pending_; }
    std::string_view Head() const { return head_; }
    std::string_view Body() const;

private:
    void appendStatusLine(std::string& out, int status) const;
    void layOutHead(int status);

    InterimSink& sink_;
    boost::beast::http::fields fields_;
    std::string pending_;  // interim replies not sent yet
    std::string head_;
    std::string body_;
    unsigned version_ = 11;
    bool headRequest_ = false;
    int status_ = 0;
    bool continueSent_ = false;
    bool wantsClose_ = false;
    bool hasDate_ = false;
    bool hasType_ = false;
    bool hasLength_ = false;
};

// Appends the current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
void AppendHttpDate(std::string& out);

}  // namespace http
