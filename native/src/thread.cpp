#include "taloma/rt/thread.hpp"

#include "taloma/rt/py.hpp"

namespace taloma::rt {

PyThread PyThread::start(const std::string &name, bool daemon, std::function<void()> body) {
    static nb::handle threading = cached_import("threading");
    nb::object target = nb::cpp_function([body = std::move(body)]() { body(); });
    PyThread t;
    nb::object py_name = name.empty() ? nb::none() : nb::object(nb::str(name.c_str(), name.size()));
    t.thread_ = threading.attr("Thread")(nb::arg("target") = target, nb::arg("name") = py_name,
                                         nb::arg("daemon") = daemon);
    t.thread_.attr("start")();
    return t;
}

bool PyThread::join(double timeout_s) const {
    if (!thread_.is_valid()) return true;
    thread_.attr("join")(timeout_s);  // threading releases the GIL while it waits
    return !is_alive();
}

bool PyThread::is_alive() const {
    return thread_.is_valid() && nb::cast<bool>(thread_.attr("is_alive")());
}

}  // namespace taloma::rt
