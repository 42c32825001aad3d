#include "sys/brief_mutex.hpp"

BriefMutex::BriefMutex() {
    // Neither call fails for these attributes on the systems built for;
    // where one did, the mutex is a default one, which only sleeps sooner.
    pthread_mutexattr_t attributes;
    bool made = false;
    if (pthread_mutexattr_init(&attributes) == 0) {
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
        made = pthread_mutex_init(&mutex_, &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
    }
    if (!made) mutex_ = PTHREAD_MUTEX_INITIALIZER;
}

BriefMutex::~BriefMutex() { pthread_mutex_destroy(&mutex_); }

// A normal (or adaptive) mutex locked by a thread that does not hold it
// cannot fail.
void BriefMutex::lock() { pthread_mutex_lock(&mutex_); }

bool BriefMutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

void BriefMutex::unlock() { pthread_mutex_unlock(&mutex_); }
