#pragma once
// A last-in-first-out pool of objects handed out in shared pointers whose deleter gives
// them back. Pictures return from wherever their last holder drops them, so the pool
// locks its owner's recursive mutex; the pool must outlive every object it handed out.

#include <memory>
#include <mutex>
#include <vector>

template <typename T>
class ObjRecycler {
public:
    explicit ObjRecycler(std::recursive_mutex& mutex) : m_mutex(mutex) {}
    ~ObjRecycler() { Clear(); }
    ObjRecycler(const ObjRecycler&) = delete;
    ObjRecycler& operator=(const ObjRecycler&) = delete;

    // A pooled object, or a new one (std::bad_alloc when none can be made).
    std::shared_ptr<T> Get() {
        T* object = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (m_free.empty()) {
                object = new T();
            } else {
                object = m_free.back();
                m_free.pop_back();
            }
        }
        try {
            return std::shared_ptr<T>(object, [this](T* returned) { Put(returned); });
        } catch (...) {
            delete object;
            throw;
        }
    }

    // Called only by the deleter; an object with a Recycle operation is reset first.
    void Put(T* object) {
        if (!object) {
            return;
        }
        std::lock_guard lock(m_mutex);
        if constexpr (requires(T& t) { t.Recycle(); }) {
            object->Recycle();
        }
        try {
            m_free.push_back(object);
        } catch (...) {
            delete object;
        }
    }

    // Destroys the pooled objects; the list keeps its storage.
    void Clear() {
        std::lock_guard lock(m_mutex);
        for (T*& object : m_free) {
            delete object;
            object = nullptr;
        }
        m_free.clear();
    }

    size_t PooledCount() const {
        std::lock_guard lock(m_mutex);
        return m_free.size();
    }

private:
    std::vector<T*> m_free;
    std::recursive_mutex& m_mutex;
};
