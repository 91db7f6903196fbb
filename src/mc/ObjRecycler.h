#pragma once
// A pool of reusable objects handed out in shared pointers whose deleter gives them
// back. The pool locks its owner's mutex around its free list and must outlive every
// object it handed out. An element type may specialise ObjRecyclerTraits to say how
// a returning object is reset and how a pooled one is destroyed.

#include <memory>
#include <mutex>
#include <vector>

template <typename T>
struct ObjRecyclerTraits {
    static T* Create() { return new T(); }
    // Runs when an object comes back, before it goes on the free list: its own Recycle
    // operation where it has one.
    static void Reset(T& object) {
        if constexpr (requires(T& t) { t.Recycle(); }) {
            object.Recycle();
        }
    }
    static void Destroy(T* object) { delete object; }
};

template <typename T>
class ObjRecycler {
public:
    explicit ObjRecycler(std::recursive_mutex& mutex) : m_mutex(mutex) {}
    ~ObjRecycler() { Clear(); }
    ObjRecycler(const ObjRecycler&) = delete;
    ObjRecycler& operator=(const ObjRecycler&) = delete;

    // A pooled object, or a new one when the free list is empty.
    std::shared_ptr<T> Get() {
        T* object = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            if (!m_free.empty()) {
                object = m_free.back();
                m_free.pop_back();
            }
        }
        if (!object) {
            object = ObjRecyclerTraits<T>::Create();
        }
        try {
            return std::shared_ptr<T>(object, [this](T* returned) { Put(returned); });
        } catch (...) {
            ObjRecyclerTraits<T>::Destroy(object);
            throw;
        }
    }

    // Called by the deleter of the handed-out pointers.
    void Put(T* object) {
        if (!object) {
            return;
        }
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        ObjRecyclerTraits<T>::Reset(*object);
        try {
            m_free.push_back(object);
        } catch (...) {
            ObjRecyclerTraits<T>::Destroy(object);
        }
    }

    // Destroys every pooled object; the free list keeps its storage.
    void Clear() {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (T*& object : m_free) {
            ObjRecyclerTraits<T>::Destroy(object);
            object = nullptr;
        }
        m_free.clear();
    }

    size_t PooledCount() const {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_free.size();
    }

private:
    std::vector<T*> m_free;
    std::recursive_mutex& m_mutex;
};
