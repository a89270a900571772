#pragma once
// An ordinary user racing the code under test: an unused uid, reached through setpriv, swaps
// two names with renameat2(RENAME_EXCHANGE) as fast as it can, a bounded number of times.

#include <sys/types.h>

#include <string>

namespace yavorn::test {

// A uid no account has.
uid_t unused_uid();

// Whether the programs the swapper runs are here (setpriv and perl).
bool swapper_available();

// The user's side of the race: `rounds` exchanges of the two names, as `uid`.
class Swapper {
 public:
  Swapper(uid_t uid, const std::string& a, const std::string& b, int rounds);
  ~Swapper();
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  bool running();
  void stop();
  bool exited_ok() const { return exited_ok_; }

 private:
  pid_t pid_ = -1;
  bool exited_ok_ = false;
};

}  // namespace yavorn::test
