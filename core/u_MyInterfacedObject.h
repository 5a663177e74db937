#pragma once
// Reference-counted objects shared across the link layers (transport, stack,
// device model) and the intrusive pointer that holds them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

// Root of every interface; the count lives in the implementing object.
class IInterface {
public:
    virtual int AddRef() = 0;
    virtual int Release() = 0;

protected:
    virtual ~IInterface() = default;
};

constexpr uint32_t E_NOINTERFACE_RESULT = 0x80004002u;

class TMyInterfacedObject;

// What weak references to an object share with it: the object, until its last
// reference goes.
struct TWeakLink {
    std::mutex lock; // guards object
    TMyInterfacedObject* object = nullptr;
};

class TMyInterfacedObject : public virtual IInterface {
public:
    TMyInterfacedObject() = default;
    TMyInterfacedObject(const TMyInterfacedObject&) = delete;
    TMyInterfacedObject& operator=(const TMyInterfacedObject&) = delete;

    int AddRef() override;
    int Release() override;
    int RefCount() const { return refCount_.load(); }

    // Called by New<T>() once the constructor has finished: the count was held
    // at 1 so that references taken inside a constructor cannot free the object.
    void AfterConstruction() { refCount_.fetch_sub(1); }

    // Adds a reference unless the count already reached 0 (the object is being
    // freed); weak references use it so that they never bring an object back.
    bool TryAddRef();
    // The link weak references share; created on first use by a holder of a
    // reference.
    std::shared_ptr<TWeakLink> WeakLink();

protected:
    ~TMyInterfacedObject() override = default;
    virtual void AfterAddRef(int /*newCount*/) {}
    virtual void AfterRelease(int /*newCount*/) {} // called with 0 only, before the object is freed

private:
    std::atomic<int> refCount_{1};
    std::mutex weakCreateLock_; // guards weak_
    std::shared_ptr<TWeakLink> weak_;
};

// Intrusive smart pointer for interfaces; copying adds a reference.
template <class T>
class TIntfPtr {
public:
    TIntfPtr() = default;
    TIntfPtr(std::nullptr_t) {}
    TIntfPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    TIntfPtr(const TIntfPtr& o) : TIntfPtr(o.p_) {}
    TIntfPtr(TIntfPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
    TIntfPtr(const TIntfPtr<U>& o) : TIntfPtr(static_cast<T*>(o.get())) {}
    ~TIntfPtr() { reset(); }

    TIntfPtr& operator=(TIntfPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    friend bool operator==(const TIntfPtr& a, const TIntfPtr& b) { return a.p_ == b.p_; }
    friend bool operator==(const TIntfPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

private:
    T* p_ = nullptr;
};

// A reference that does not keep its object alive: Lock gives a real reference
// while the object lives and none once its last reference went. Only objects
// derived from TMyInterfacedObject can be referred to this way.
template <class T> class TWeakIntfPtr {
public:
    TWeakIntfPtr() = default;
    TWeakIntfPtr(const TIntfPtr<T>& p) {
        if (auto* o = dynamic_cast<TMyInterfacedObject*>(p.get())) {
            link_ = o->WeakLink();
            p_ = p.get();
        }
    }
    TIntfPtr<T> Lock() const {
        if (!link_) return nullptr;
        std::lock_guard g(link_->lock);
        if (!link_->object || !link_->object->TryAddRef()) return nullptr;
        TIntfPtr<T> strong(p_);
        link_->object->Release(); // the reference TryAddRef took; strong holds its own
        return strong;
    }
    // Whether this refers to p (alive or not); compares addresses only.
    bool RefersTo(const T* p) const { return link_ && p_ == p; }

private:
    T* p_ = nullptr;
    std::shared_ptr<TWeakLink> link_;
};

// Creates a reference-counted object and hands out its first reference.
template <class T, class... A>
TIntfPtr<T> New(A&&... args) {
    T* obj = new T(std::forward<A>(args)...);
    obj->AfterConstruction();
    return TIntfPtr<T>(obj);
}

// Asking an object for another of its interfaces.
template <class To, class From>
TIntfPtr<To> QueryIntf(const TIntfPtr<From>& from) {
    return TIntfPtr<To>(dynamic_cast<To*>(from.get()));
}
