#include "u_MyInterfacedObject.h"

int TMyInterfacedObject::AddRef() {
    const int n = refCount_.fetch_add(1) + 1;
    AfterAddRef(n);
    return n;
}

int TMyInterfacedObject::Release() {
    const int n = refCount_.fetch_sub(1) - 1;
    AfterRelease(n);
    if (n == 0) delete this;
    return n;
}
