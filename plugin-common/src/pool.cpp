/*
 * Makes the shared core and its shutdown guard before starting the requested workers.
 */
#include "threadpool/pool.h"

namespace boost {
namespace threadpool {

pool::pool(size_t threads)
    : m_core(std::make_shared<pool_core>()), m_guard(std::make_shared<shutdown_guard>(m_core)) {
    m_core->resize(threads);
}

}  // namespace threadpool
}  // namespace boost
