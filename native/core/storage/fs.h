// File-system support of the native core: an owned descriptor and a folder
// listing that closes its stream on every path.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

namespace nla {

// An owned file descriptor, closed on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership and returns the descriptor.
  int release() noexcept;
  // Closes the descriptor now (errors ignored).
  void reset() noexcept;

 private:
  int fd_ = -1;
};

namespace fs_detail {
// Non-owning reference to a callable taking one entry name; false stops the listing.
struct EntryVisitor {
  void* target;
  bool (*call)(void* target, std::string_view name);
};
void listEntries(int dirFd, EntryVisitor visitor);
}  // namespace fs_detail

// Calls fn(name) for every entry of the open folder dirFd except "." and "..",
// in the order the file system returns them. fn returns void, or bool where
// false stops the listing early. name.data() is NUL-terminated and valid only
// during the call. The folder is read through a fresh descriptor, so dirFd's
// offset is untouched.
//
// Errors: IoError when the folder cannot be opened or listed; a read error
// part-way ends the listing like its end (entries already seen stay handled).
// An exception from fn propagates; the listing is closed on every path.
template<class Fn>
void forEachEntry(int dirFd, Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  fs_detail::listEntries(
      dirFd, {const_cast<void*>(static_cast<const void*>(&fn)), [](void* target, std::string_view name) -> bool {
                F& f = *static_cast<F*>(target);
                if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view>, bool>) {
                  return f(name);
                } else {
                  f(name);
                  return true;
                }
              }});
}

}  // namespace nla
