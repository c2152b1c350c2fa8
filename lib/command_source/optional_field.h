// A value that may be left out, for code that builds as C++14 on the board's compilers
// (which have no std::optional). The names follow std::optional, so that the code reads
// the same either way.
#pragma once

namespace commandsource {

template <typename T>
class Optional {
  public:
    Optional() = default;
    Optional(const T& value) : given_(true), value_(value) {}

    explicit operator bool() const { return given_; }
    bool has_value() const { return given_; }
    // Only when given.
    const T& operator*() const { return value_; }
    T& operator*() { return value_; }
    const T* operator->() const { return &value_; }
    T value_or(const T& fallback) const { return given_ ? value_ : fallback; }
    // Gives it the default value and marks it given.
    T& emplace() {
        given_ = true;
        value_ = T();
        return value_;
    }
    void reset() {
        given_ = false;
        value_ = T();
    }

    // Equal when both are left out, or both given and equal.
    friend bool operator==(const Optional& a, const Optional& b) {
        return a.given_ == b.given_ && (!a.given_ || a.value_ == b.value_);
    }
    friend bool operator!=(const Optional& a, const Optional& b) { return !(a == b); }

  private:
    bool given_ = false;
    T value_{};
};

}  // namespace commandsource
