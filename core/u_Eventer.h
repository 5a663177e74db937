#pragma once
// Method pointers that compare as (code, object) pairs, and multicast listener
// lists built on them: Remove finds exactly what Add stored.

#include <cstring>
#include <mutex>
#include <vector>

template <class... Args>
class TMethodPtr {
public:
    TMethodPtr() = default;
    template <class C>
    TMethodPtr(C* object, void (C::*method)(Args...)) {
        using M = void (C::*)(Args...);
        static_assert(sizeof(M) <= kMethodSize);
        object_ = object;
        std::memcpy(method_, &method, sizeof(M));
        invoke_ = [](void* obj, const unsigned char* raw, Args... args) {
            M m;
            std::memcpy(&m, raw, sizeof(M));
            (static_cast<C*>(obj)->*m)(args...);
        };
    }

    explicit operator bool() const { return invoke_ != nullptr; }
    void operator()(Args... args) const {
        if (invoke_) invoke_(object_, method_, args...);
    }
    void* Object() const { return object_; }
    bool operator==(const TMethodPtr& o) const {
        return object_ == o.object_ && invoke_ == o.invoke_ && std::memcmp(method_, o.method_, kMethodSize) == 0;
    }

private:
    struct Dummy {
        void f();
    };
    static constexpr size_t kMethodSize = 2 * sizeof(void (Dummy::*)());

    void* object_ = nullptr;
    void (*invoke_)(void*, const unsigned char*, Args...) = nullptr;
    unsigned char method_[kMethodSize] = {};
};

template <class... Args>
class TEventer {
public:
    using Listener = TMethodPtr<Args...>;

    TEventer() = default;
    TEventer(const TEventer&) = delete;
    TEventer& operator=(const TEventer&) = delete;

    // The same listener may be added twice; it is then called twice.
    void Add(const Listener& l) {
        std::lock_guard g(lock_);
        entries_.push_back(l);
    }
    template <class C>
    void Add(C* object, void (C::*method)(Args...)) {
        Add(Listener(object, method));
    }

    // Removes the first equal entry only.
    void Remove(const Listener& l) {
        std::lock_guard g(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (*it == l) {
                entries_.erase(it);
                return;
            }
        }
    }
    template <class C>
    void Remove(C* object, void (C::*method)(Args...)) {
        Remove(Listener(object, method));
    }

    // Calls every listener in list order with the list's lock held.
    void Raise(Args... args) {
        std::lock_guard g(lock_);
        for (size_t i = 0; i < entries_.size(); ++i) {
            const Listener l = entries_[i];
            l(args...);
        }
    }

    int Count() const {
        std::lock_guard g(lock_);
        return int(entries_.size());
    }

private:
    mutable std::recursive_mutex lock_; // guards entries_
    std::vector<Listener> entries_;
};
