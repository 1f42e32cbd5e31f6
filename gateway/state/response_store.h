// Stored responses of the Responses API: each answer's input items and
// response object, so that a later request can continue the conversation
// by its id and a client can read or delete it. Every call answers later,
// on the store's own thread, so that no event loop waits on the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qz::gateway {

struct StoredResponse {
  std::string id;
  // The identity of the access key that made it ("" for a local request
  // without one): only that key reads, continues or deletes it, and a new
  // key given a revoked one's name does not.
  std::string access_key;
  std::string previous_id;      // the response it continued, "" for none
  std::int64_t created_at = 0;  // Unix seconds
  std::string input_items;      // JSON array text: this request's input
  std::string response;         // JSON object text: the response as answered
};

class ResponseStore {
 public:
  virtual ~ResponseStore() = default;

  // done(false) when it could not be kept (the store is behind or failing).
  virtual void save(StoredResponse response, std::function<void(bool saved)> done) = 0;
  // The response, when kept, made by this key and within the retention.
  virtual void find(std::string id, std::string access_key,
                    std::function<void(std::optional<StoredResponse>)> done) = 0;
  // The chain of responses that ends with this one, oldest first; nullopt
  // when it, or any response it continued, is gone.
  virtual void conversation(std::string id, std::string access_key,
                            std::function<void(std::optional<std::vector<StoredResponse>>)> done) = 0;
  virtual void remove(std::string id, std::string access_key, std::function<void(bool removed)> done) = 0;
  // Responses older than this many days are gone; takes effect at once.
  virtual void set_retention_days(int days) = 0;
};

// For a gateway without a store: keeps nothing and finds nothing.
class NoResponseStore : public ResponseStore {
 public:
  void save(StoredResponse, std::function<void(bool)> done) override { done(false); }
  void find(std::string, std::string, std::function<void(std::optional<StoredResponse>)> done) override {
    done(std::nullopt);
  }
  void conversation(std::string, std::string,
                    std::function<void(std::optional<std::vector<StoredResponse>>)> done) override {
    done(std::nullopt);
  }
  void remove(std::string, std::string, std::function<void(bool)> done) override { done(false); }
  void set_retention_days(int) override {}
};

}  // namespace qz::gateway
