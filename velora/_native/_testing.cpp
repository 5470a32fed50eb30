// Exercises every feature of the native layer, so that its tests see it the way modules use it.
#include "native.hpp"

namespace {

using namespace velora::native;

// Holds the class that define_sample builds; its reference is released into this handle, so it is
// never dropped. size_of_base passes it to super, so define_sample must have run before that
// method is called.
py::handle Sample;

// Counts its runs, so that tests can tell a traced graph's call from a Python call.
py::handle scale_function;

void define_scale(py::module_& m) {
    // The qualname gives signatures and tracebacks the name Sample._scale, though the module has
    // no such attribute. Releasing the reference keeps the function alive for the life of the
    // process.
    scale_function = module_function(m, "Sample._scale", {self, arg("x")}, "Any",
                                     [](py::object self, py::object x) {
                                         self.attr("runs") = self.attr("runs").attr("__add__")(1);
                                         // This calls x.__mul__ directly, so no reflected __rmul__
                                         // is tried. For example, x = 4 with _size 3 gives 12.
                                         return x.attr("__mul__")(self.attr("_size"));
                                     })
                         .release();
}

void define_sample(py::module_& m) {
    py::object abc = import_module("abc");
    // With abc.ABC as base, the abstract area keeps Sample itself from being instantiated. Only a
    // subclass that defines area can be built, including through make.
    Sample =
        ClassBuilder(m, "Sample", py::make_tuple(abc.attr("ABC")),
                     "A shape with a name and a size.")
            .method("__init__",
                    {self, str_arg("name"), arg("size", "int") = py::int_(3), star_args(),
                     kwonly("tag", "Optional[str]") = py::none(), star_kwargs()},
                    "None",
                    [](py::object self, py::object name, py::object size, py::object args,
                       py::object tag, py::object kwargs) {
                        // name has already passed the exact-str test, and size defaults to 3 when
                        // omitted.
                        self.attr("name") = name;
                        self.attr("_size") = size;
                        // The star arguments and tag are kept together in this order. For example,
                        // positional 1, 2 past size, tag="t" and k=0 give (args holding 1, 2; "t";
                        // kwargs holding k).
                        self.attr("extra") = py::make_tuple(args, tag, kwargs);
                        // runs must start as an int before any call to _scale, which adds 1 to it
                        // through __add__.
                        self.attr("runs") = 0;
                    })
            .method(
                "describe", {self}, "str",
                [](py::object self) {
                    // Both parts go through str(). For example, name "a" with the default size
                    // gives "a:3".
                    return py::str(text(self.attr("name")) + ":" + text(self.attr("_size")));
                },
                "The name and the size, joined by a colon.")
            .method("fail", {self, arg("message", "str")}, "None",
                    [](py::object, py::object message) { raise(PyExc_ValueError, message); })
            .method("call_back", {self, arg("callback")}, "Any",
                    [](py::object, py::object callback) { return callback(); })
            .method("missing", {self, str_arg("key")}, "None",
                    [](py::object, py::object key) { raise(PyExc_KeyError, key); })
            .method("fail_with_note", {self, arg("message", "str"), arg("note", "str")}, "None",
                    [](py::object, py::object message, py::object note) {
                        raise_with_note(PyExc_ValueError, text(message), text(note));
                    })
            .property(
                "size", "int", [](py::object self) { return self.attr("_size"); },
                arg("value", "int"),
                [](py::object self, py::object value) { self.attr("_size") = value; },
                "The size, settable.")
            .property("label", "str", [](py::object self) { return py::str(self.attr("name")); })
            .classmethod("make", {cls_param, str_arg("name")}, "'Sample'",
                         [](py::object cls, py::object name) { return cls(name); })
            .staticmethod("twice", {arg("x")}, "Any",
                          [](py::object x) { return x.attr("__mul__")(py::int_(2)); })
            .abstractmethod("area", {self}, "float", "The area of the shape.")
            .staticmethod("pair", {arg("iterable")}, "Tuple[Any, Any]",
                          [](py::object iterable) {
                              // unpack fails with the interpreter's unpacking errors unless there
                              // are exactly two items.
                              auto items = unpack(iterable, 2);
                              return py::make_tuple(items[0], items[1]);
                          })
            .staticmethod("within", {arg("context"), arg("callback")}, "Any",
                          [](py::object context, py::object callback) {
                              // result stays null only if callback raises, and then with_context
                              // rethrows, so this function never returns it.
                              py::object result;
                              with_context(context, [&] { result = callback(); });
                              return result;
                          })
            .method("scaled", {self, arg("x", "Any")}, "Any",
                    [](py::object self, py::object x) {
                        // The first call on an instance compiles _scale into _compiled_scale on
                        // that instance. Later calls reuse it, so tracing happens per object.
                        return compiled_method(self, scale_function, "_compiled_scale")(x);
                    })
            .method("size_of_base", {self}, "int",
                    [](py::object self) { return super(Sample, self).attr("__sizeof__")(); })
            .finish()
            .release();
}

// A mapping whose base is a subscripted typing generic, resolved as a class statement would.
void define_bag(py::module_& m) {
    py::object typing = import_module("typing");
    // typing.Mapping[str, int] is an alias, not a class. Mapping then supplies keys, get and
    // __contains__ from the three methods below.
    py::object base = typing.attr("Mapping")[py::make_tuple(builtin("str"), builtin("int"))];
    // Bag is not kept in a handle here. The module attribute that finish binds holds it.
    ClassBuilder(m, "Bag", py::make_tuple(base), "Counts by name.")
        .method("__init__", {self, arg("counts", "Dict[str, int]")}, "None",
                [](py::object self, py::object counts) { self.attr("_counts") = counts; })
        .method("__getitem__", {self, arg("key", "str")}, "int",
                [](py::object self, py::object key) { return self.attr("_counts")[key]; })
        .method("__iter__", {self}, "Iterator[str]",
                [](py::object self) { return self.attr("_counts").attr("__iter__")(); })
        .method("__len__", {self}, "int",
                [](py::object self) { return self.attr("_counts").attr("__len__")(); })
        .finish();
}

}  // namespace

VELORA_MODULE(_testing, m) {
    m.attr("__doc__") = "Classes that exercise the native layer (for its tests).";
    // scale_function is set first, so it exists before any call to scaled.
    define_scale(m);
    define_sample(m);
    define_bag(m);
}
