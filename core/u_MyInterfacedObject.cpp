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
        delete this;
    }
    return n;
}
