// Scratch memory of one thread's own, kept from call to call so that the walk's hot paths allocate nothing.
//
// Not a thread_local object with a destructor: the Windows build's runtime (thread_local storage emulated over
// thread-specific keys) frees a thread's thread_local storage before it runs the destructors of the objects in
// it, so each such destructor reads freed memory and frees whatever pointers it finds there. Workers end with
// every walk, so that corrupted the heap of a long-lived program. Here the object lives on the heap, the
// thread_local is a plain pointer to it, and the destructor of a key of its own, which is handed the pointer
// itself, deletes the object when the thread ends.
#pragma once

#include <pthread.h>

#include <memory>

template <typename T, typename Use>
class ThreadScratch {
public:
    // This thread's object, made on its first call. Throws std::bad_alloc as making it would.
    static T& get() {
        thread_local T* mine = nullptr;
        if (mine == nullptr) {
            auto made = std::make_unique<T>();
            // Should the system have no key or no room for the value, the object is kept all the same, and
            // left behind when the thread ends.
            if (key().Made)
                (void)pthread_setspecific(key().Key, made.get());
            mine = made.release();
        }
        return *mine;
    }

private:
    struct OwnKey {
        pthread_key_t Key{};
        bool Made = false;
        OwnKey() { Made = pthread_key_create(&Key, [](void* object) { delete static_cast<T*>(object); }) == 0; }
    };
    static OwnKey& key() {
        static OwnKey k;  // its key is never deleted: a thread may end after the program's statics are gone
        return k;
    }
};

// The scratch object of type T for one use, named by a type of the caller's (Use): two uses never share one.
template <typename T, typename Use>
T& threadScratch() {
    return ThreadScratch<T, Use>::get();
}
