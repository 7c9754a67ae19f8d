#pragma once
// A remote request stream: both halves of one bidirectional QUIC stream,
// torn down when dropped: the send half is reset and then the receive half
// stopped, both with application code 0, whatever state they are in (a half
// already finished or closed stays so, and nothing is reported).

#include "zintu/p2p/stream.h"

namespace zintu::wire {

class StreamPair {
 public:
  explicit StreamPair(p2p::BiStream stream) : stream_(std::move(stream)), live_(true) {}
  StreamPair(StreamPair&& other) noexcept : stream_(std::move(other.stream_)), live_(other.live_) {
    other.live_ = false;
  }
  StreamPair& operator=(StreamPair&& other) noexcept;
  StreamPair(const StreamPair&) = delete;
  StreamPair& operator=(const StreamPair&) = delete;
  ~StreamPair() { release(); }

  p2p::SendStream& send() { return stream_.send; }
  //! The stream, left open: the pair no longer releases it.
  p2p::BiStream take() {
    live_ = false;
    return std::move(stream_);
  }
  p2p::ReceiveStream& receive() { return stream_.receive; }

 private:
  void release();

  p2p::BiStream stream_;
  bool live_ = false;
};

}  // namespace zintu::wire
