#include "u_MyInterfacedObject.h"

int TMyInterfacedObject::AddRef() {
    const int n = refCount_.fetch_add(1) + 1;
    AfterAddRef(n);
    return n;
}

int TMyInterfacedObject::Release() {
    const int n = refCount_.fetch_sub(1) - 1;
    // Once our reference is gone another thread may free the object at any
    // moment, so the hook runs only for the last reference.
    if (n == 0) {
        AfterRelease(0);
        std::shared_ptr<TWeakLink> weak;
        {
            std::lock_guard g(weakCreateLock_);
            weak = weak_;
        }
        if (weak) {
            std::lock_guard g(weak->lock);
            weak->object = nullptr;
        }
        delete this;
    }
    return n;
}

bool TMyInterfacedObject::TryAddRef() {
    int n = refCount_.load();
    while (n > 0) {
        if (refCount_.compare_exchange_weak(n, n + 1)) {
            AfterAddRef(n + 1);
            return true;
        }
    }
    return false;
}

std::shared_ptr<TWeakLink> TMyInterfacedObject::WeakLink() {
    std::lock_guard g(weakCreateLock_);
    if (!weak_) {
        weak_ = std::make_shared<TWeakLink>();
        weak_->object = this;
    }
    return weak_;
}
