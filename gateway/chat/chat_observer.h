// What a finished chat is told to: the history, the metrics, the key's
// usage and the routing log each subscribe to it, so a new concern is a new
// observer, not an edit of the chat run.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qz::gateway {

struct ChatJob;
struct ChatResult;

struct FinishedChat {
  enum class Outcome {
    ran,              // a target was tried: answered, failed or cut off
    no_target,        // refused before any target was chosen
    refused_for_key,  // the access key allows none of the chosen targets
  };
  Outcome outcome = Outcome::ran;
  const ChatJob& job;
  // Its usage holds only counts to believe. For a refusal, the target is
  // the ask.
  const ChatResult& result;
  int status = 200;             // the HTTP status the surface answered with
  double seconds = 0;           // from arrival to the end
  bool counted_stream = false;  // held a place in the active-streams gauge
  std::size_t attempt = 0;      // the one that ended it, from 1
  std::string response;         // the reply's text as the history keeps it
};

class ChatObserver {
 public:
  virtual ~ChatObserver() = default;
  // Called once per chat, on the thread that finished it. Must not block.
  virtual void chat_finished(const FinishedChat& chat) = 0;
};

// The observers of a service, told in the order they were added.
class ChatObservers {
 public:
  void add(std::unique_ptr<ChatObserver> observer) { observers_.push_back(std::move(observer)); }
  void finished(const FinishedChat& chat) const {
    for (const auto& o : observers_) o->chat_finished(chat);
  }

 private:
  std::vector<std::unique_ptr<ChatObserver>> observers_;
};

}  // namespace qz::gateway
