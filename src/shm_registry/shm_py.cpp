// The shm classes: BufferDescriptor, a passive record of a shared array, and MemoryRegistry, the
// registry file and zombie scan of shm_registry/registry.hpp as a Python class.
#include "base/diagnostics.hpp"
#include "binding/bind.hpp"
#include "binding/call.hpp"
#include "binding/lock_released.hpp"
#include "shm_registry/registry.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::py {

namespace {

// ---- BufferDescriptor -----------------------------------------------------------------------------

struct BufferDescriptor {
    static constexpr ClassId class_id = ClassId::BufferDescriptor;
    std::string name;
    std::uint64_t size = 0;
    std::vector<std::uint64_t> shape;
    std::string dtype;
};

// The extents of a shape argument.
struct Shape {
    std::vector<std::uint64_t> extents;
};

}  // namespace

// Any sequence of ints that fit 64 unsigned bits. A str is a sequence too, of one-character strs,
// so it is refused by name rather than failing on its first item.
template <>
struct Converter<Shape> {
    static Shape from(PyObject* object) {
        if (PyUnicode_Check(object)) raise(exc::TypeError, "a str cannot be taken as a list");
        if (!PySequence_Check(object)) throw_cannot_convert(object, "Sequence");
        Shape shape;
        Ref items = check(into_python<PyObject_GetIter>(object));
        while (Ref item = Ref::steal(into_python<PyIter_Next>(items.get())))
            shape.extents.push_back(Converter<std::uint64_t>::from(item.get()));
        if (PyErr_Occurred()) throw_fetched();
        return shape;
    }
};

namespace {

Ref construct_descriptor(PyTypeObject* type, std::string name, std::uint64_t size, Shape shape, std::string dtype) {
    return create_of_type(
        BufferDescriptor{.name = std::move(name), .size = size, .shape = std::move(shape.extents), .dtype = std::move(dtype)},
        type);
}

// A new list at every access, so changing it leaves the descriptor as it was.
Ref descriptor_shape(const Shared<BufferDescriptor>& self) {
    Ref list = check(PyList_New(Py_ssize_t(self->shape.size())));
    for (std::size_t i = 0; i < self->shape.size(); ++i) PyList_SetItem(list.get(), Py_ssize_t(i), to_python(self->shape[i]));
    return list;
}

// The texts go in as they are, unescaped: the repr shows what the host gave.
std::string descriptor_repr(const Shared<BufferDescriptor>& self) {
    std::string shape = "[";
    for (std::size_t i = 0; i < self->shape.size(); ++i) shape += (i > 0 ? ", " : "") + std::to_string(self->shape[i]);
    shape += "]";
    return "<BufferDescriptor name='" + self->name + "' size=" + std::to_string(self->size) + " shape=" + shape + " dtype='" +
           self->dtype + "'>";
}

constinit PyGetSetDef descriptor_getsets[] = {
    field<"name", &BufferDescriptor::name>(),
    field<"size", &BufferDescriptor::size>(),
    getter<"shape", &descriptor_shape>(),
    field<"dtype", &BufferDescriptor::dtype>(),
    {},
};

constinit const SlotEntry descriptor_slots[] = {
    slot(Py_tp_repr, &unary_slot<&descriptor_repr>),
    {},
};

// ---- MemoryRegistry -------------------------------------------------------------------------------

// The registry's allocations sit behind their own mutex, which cannot move into an instance;
// the handle can. Every method takes a shared borrow: the core guards itself.
struct MemoryRegistryRecord {
    static constexpr ClassId class_id = ClassId::MemoryRegistry;
    std::unique_ptr<shm::MemoryRegistry> registry;
};

void print_lines(const std::vector<shm::ReportLine>& lines) {
    for (const shm::ReportLine& line : lines) {
        const std::string text = line.text + "\n";
        if (line.stream == shm::Stream::Stdout)
            write_to_stdout(text);
        else
            write_to_stderr(text);
    }
}

// The registry file's lock is waited for with the interpreter lock released, so that the other
// threads run meanwhile, and Ctrl-C ends the wait.
bool wait_for_file_lock(const shm::LockStep& step, std::chrono::milliseconds patience) {
    return wait_with_lock_released(step, std::chrono::steady_clock::now() + patience);
}

// OSError(errno, text, path): the interpreter picks the subclass (PermissionError, TimeoutError,
// ...) by errno.
[[noreturn]] void raise_os_error(const shm::RegistryError& error) {
    Ref exception = call(PyExc_OSError, to_ref(error.error_number()), to_ref(std::string(error.what())), to_ref(error.path()));
    throw Error::captured(std::move(exception));
}

// The scan never raises for the file: what it found, or why it skipped its work, is reported.
// The scan runs before the registry exists.
Ref construct_registry(PyTypeObject* type, std::string session_id) {
    print_lines(shm::scan_zombies(std::string(), shm::snapshot_processes, &wait_for_file_lock).lines);
    auto registry = std::make_unique<shm::MemoryRegistry>(std::move(session_id), std::string(), &wait_for_file_lock);
    return create_of_type(MemoryRegistryRecord{std::move(registry)}, type);
}

void log_allocation(const Shared<MemoryRegistryRecord>& self, std::string name, std::uint64_t size) {
    try {
        self->registry->log_allocation(name, size);
    } catch (const shm::RegistryError& error) {
        raise_os_error(error);
    }
}

// Hosts call it in finally blocks and at exit: what keeps its records in the file is reported,
// not raised.
void cleanup(const Shared<MemoryRegistryRecord>& self) { print_lines(self->registry->cleanup().lines); }

void scan_zombies(const Shared<MemoryRegistryRecord>& self) { print_lines(self->registry->scan_zombies().lines); }

constinit MethodEntry registry_methods[] = {
    method<"log_allocation", "(name, size)", &log_allocation>(),
    method<"cleanup", "()", &cleanup>(),
    method<"scan_zombies", "()", &scan_zombies>(),
    {},
};

}  // namespace

const ClassRecord buffer_descriptor_class =
    class_record<BufferDescriptor>({.name = "BufferDescriptor",
                                    .module = "builtins",
                                    .text_signature = "(name, size, shape, dtype)",
                                    .doc = "BufferDescriptor: The \"Passport\" for Zero-Copy Data.\nContains metadata needed for "
                                           "Python to reconstruct a memoryview.",
                                    .constructor = constructor<BufferDescriptor, &construct_descriptor>(),
                                    .slots = descriptor_slots,
                                    .getsets = descriptor_getsets});

const ClassRecord memory_registry_class =
    class_record<MemoryRegistryRecord>({.name = "MemoryRegistry",
                                        .module = "builtins",
                                        .text_signature = "(session_id)",
                                        .constructor = constructor<MemoryRegistryRecord, &construct_registry>(),
                                        .methods = registry_methods});

}  // namespace zelvo::py
