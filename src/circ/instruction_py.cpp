/*
 * Exposes Argument (a register name plus index) and Instruction (a gate with quantum and classical
 * operand lists) to Python as value classes. Each class is a ClassDef whose slot table wires
 * constructor, str, repr, hash, ==/!= and settable properties to small functions. Those functions
 * reach the wrapped value through with_self or set_property. Instruction's constructor takes each
 * operand as an Argument object or a (str, int) tuple through the Operand converter, and flattens
 * them back to plain Arguments before building. gate_call backs Gate.__call__ and chooses between
 * an integer-qubit call and an Argument call by its positional arguments.
 */
#include "circ/instruction_py.hpp"

#include "circ/gate_py.hpp"
#include "circ/instr_py.hpp"

namespace tarnwick::py {

namespace {

/// An operand as the Instruction constructor takes it: an Argument object or a (str, int) tuple.
struct Operand {
    Argument value;
};

}  // namespace

// Checks for an Argument object first, since that check raises nothing. Only other objects go
// through the tuple conversion, and its failure becomes one error naming both accepted forms.
template <>
struct Conv<Operand> {
    static Operand from_py(PyObject *o) {
        if (is_instance<ArgumentObject>(o)) return {Conv<Argument>::from_py(o)};
        try {
            // A pair such as ("q", 0) becomes the Argument with regid "q" and index 0.
            auto [regid, index] = Conv<std::tuple<std::string, uint64_t>>::from_py(o);
            return {Argument{std::move(regid), index}};
        } catch (const PyErrSet &) {
            // Whatever failed inside the pair, the item is simply of neither accepted kind; an
            // interrupt or an internal failure is no conversion error and passes on.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            // The pair conversion's error is cleared so it does not stay pending under the error
            // raised next.
            PyErr_Clear();
            raise_cannot_convert(o, "Argument or (str, int) tuple");
        }
    }
};

namespace {

// Moves each Argument out of its Operand, keeping the order. The input is a temporary here and is
// left holding moved-from values.
std::vector<Argument> operands(std::vector<Operand> &&ops) {
    std::vector<Argument> out;
    out.reserve(ops.size());
    for (auto &op : ops) out.push_back(std::move(op.value));
    return out;
}

// ------------------------------------------------------------------------------------------- Argument

const auto ARGUMENT_NEW_SIG = sig("Argument.__new__", Arg<std::string>("regid"), Arg<uint64_t>("index"));

// Converts positional and keyword arguments against ARGUMENT_NEW_SIG (regid, index) and stores the
// resulting Argument in a new object of `type`.
PyObject *argument_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return construct<ArgumentObject>(type, args, kwargs, ARGUMENT_NEW_SIG, [](std::string regid, uint64_t index) {
        return Argument{std::move(regid), index};
    });
}

PyObject *argument_get_regid(PyObject *self, void *) {
    return with_self<ArgumentObject>(self, [](const Argument &a) { return a.regid; });
}
int argument_set_regid(PyObject *self, PyObject *value, void *) {
    return set_property<ArgumentObject, std::string>(self, value, "regid",
                                                     [](Argument &a, std::string &&v) { a.regid = std::move(v); });
}
PyObject *argument_get_index(PyObject *self, void *) {
    return with_self<ArgumentObject>(self, [](const Argument &a) { return a.index; });
}
int argument_set_index(PyObject *self, PyObject *value, void *) {
    return set_property<ArgumentObject, uint64_t>(self, value, "index", [](Argument &a, uint64_t v) { a.index = v; });
}

PyObject *argument_str(PyObject *self) {
    return with_self<ArgumentObject>(self, [](const Argument &a) { return a.str(); });
}
PyObject *argument_repr(PyObject *self) {
    return with_self<ArgumentObject>(self, [](const Argument &a) { return a.repr(); });
}

// Both fields have a setter as well as a getter, so they can be reassigned from Python. The
// all-null entry ends the table.
PyGetSetDef ARGUMENT_GETSET[] = {
    {"regid", argument_get_regid, argument_set_regid, "Register name.", nullptr},
    {"index", argument_get_index, argument_set_index, "Position within the register.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The {0, nullptr} entry ends the slot list. Hash and comparison come from shared templates over
// ArgumentObject.
PyType_Slot ARGUMENT_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void *>(argument_new)},
    {Py_tp_str, reinterpret_cast<void *>(argument_str)},
    {Py_tp_repr, reinterpret_cast<void *>(argument_repr)},
    {Py_tp_hash, reinterpret_cast<void *>(hash_slot<ArgumentObject>)},
    {Py_tp_richcompare, reinterpret_cast<void *>(richcompare_eq<ArgumentObject>)},  // == and != only
    {Py_tp_getset, ARGUMENT_GETSET},
    {0, nullptr}};

// The text before the "--" line is the call signature Python shows for the class, following
// CPython's text-signature convention.
const ClassDef ARGUMENT_CLASS = {
    "Argument(regid, index)\n--\n\nA named register argument (e.g., `q[0]`, `c[2]`) used by high-level instructions.",
    ARGUMENT_SLOTS};

// ---------------------------------------------------------------------------------------------- Instruction

const auto INSTRUCTION_NEW_SIG = sig("Instruction.__new__", Arg<Gate16>("gate"), Arg<std::vector<Operand>>("qargs"),
                                     Arg<std::vector<Operand>>("cargs", {}));

// cargs has an empty default in the signature, so Instruction(gate, qargs) has no classical
// operands. Each item of either list goes through Operand before becoming a plain Argument.
PyObject *instruction_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return construct<InstructionObject>(
        type, args, kwargs, INSTRUCTION_NEW_SIG,
        [](Gate16 gate, std::vector<Operand> qargs, std::vector<Operand> cargs) {
            return Instruction{gate, operands(std::move(qargs)), operands(std::move(cargs))};
        });
}

PyObject *instruction_get_gate(PyObject *self, void *) {
    return with_self<InstructionObject>(self, [](const Instruction &i) { return i.gate; });
}
int instruction_set_gate(PyObject *self, PyObject *value, void *) {
    return set_property<InstructionObject, Gate16>(self, value, "gate", [](Instruction &i, Gate16 g) { i.gate = g; });
}
PyObject *instruction_get_qargs(PyObject *self, void *) {
    return with_self<InstructionObject>(self, [](const Instruction &i) { return i.qargs; });
}
// Unlike the constructor, the setters convert straight to std::vector<Argument> rather than
// through Operand.
int instruction_set_qargs(PyObject *self, PyObject *value, void *) {
    return set_property<InstructionObject, std::vector<Argument>>(
        self, value, "qargs", [](Instruction &i, std::vector<Argument> &&v) { i.qargs = std::move(v); });
}
PyObject *instruction_get_cargs(PyObject *self, void *) {
    return with_self<InstructionObject>(self, [](const Instruction &i) { return i.cargs; });
}
int instruction_set_cargs(PyObject *self, PyObject *value, void *) {
    return set_property<InstructionObject, std::vector<Argument>>(
        self, value, "cargs", [](Instruction &i, std::vector<Argument> &&v) { i.cargs = std::move(v); });
}

PyObject *instruction_str(PyObject *self) {
    return with_self<InstructionObject>(self, [](const Instruction &i) { return i.str(); });
}
PyObject *instruction_repr(PyObject *self) {
    return with_self<InstructionObject>(self, [](const Instruction &i) { return i.repr(); });
}

PyGetSetDef INSTRUCTION_GETSET[] = {
    {"gate", instruction_get_gate, instruction_set_gate, "The gate.", nullptr},
    {"qargs", instruction_get_qargs, instruction_set_qargs, "Quantum operands, in order.", nullptr},
    {"cargs", instruction_get_cargs, instruction_set_cargs, "Classical operands, in order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot INSTRUCTION_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void *>(instruction_new)},
    {Py_tp_str, reinterpret_cast<void *>(instruction_str)},
    {Py_tp_repr, reinterpret_cast<void *>(instruction_repr)},
    {Py_tp_hash, reinterpret_cast<void *>(hash_slot<InstructionObject>)},
    {Py_tp_richcompare, reinterpret_cast<void *>(richcompare_eq<InstructionObject>)},  // == and != only
    {Py_tp_getset, INSTRUCTION_GETSET},
    {0, nullptr}};

const ClassDef INSTRUCTION_CLASS = {
    "Instruction(gate, qargs, cargs=...)\n--\n\nA high-level instruction with gate + explicit quantum/classical "
    "register arguments.",
    INSTRUCTION_SLOTS};

// ------------------------------------------------------------------------------------------------ Gate call

/// Converts `o` as a T, or nothing (and no pending error) when it is not one.
template <class T>
std::optional<T> try_convert(PyObject *o) {
    try {
        return Conv<T>::from_py(o);
    } catch (const PyErrSet &) {
        // Only instances of Exception count as a failed conversion. A BaseException-only error
        // such as KeyboardInterrupt is rethrown with its error still set.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return std::nullopt;
    }
}

}  // namespace

// Keyword arguments are refused outright. Positionals are read first as qubit numbers for
// call_gate, then as Argument objects for call_gate; if neither works, a TypeError names both
// forms.
PyObject *gate_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return call([&]() -> PyObject * {
        // PyDict_Next from position 0 yields one key, and only that key is named in the TypeError.
        if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
            Py_ssize_t pos = 0;
            PyObject *key = nullptr, *value = nullptr;
            PyDict_Next(kwargs, &pos, &key, &value);
            raise(PyExc_TypeError, fmt::format("Gate.__call__() got an unexpected keyword argument '{}'",
                                               Conv<std::string>::from_py(key)));
        }
        Gate16 gate = as_obj<GateObject>(self)->value;
        // Integers first, so no arguments at all make an empty list of qubits. A first Argument rules the
        // integers out without raising and clearing an error, which would cost more than the whole call.
        bool first_is_argument = PyTuple_GET_SIZE(args) > 0 && is_instance<ArgumentObject>(PyTuple_GET_ITEM(args, 0));
        if (!first_is_argument) {
            // A failed integer read leaves no error pending, so the Argument attempt below starts
            // clean. For example, gate(0, 1) returns here.
            if (auto qubits = try_convert<std::vector<uint8_t>>(args)) return to_py(call_gate(gate, *qubits));
        }
        // Reached when the first positional is an Argument or when the integer read failed.
        if (auto ops = try_convert<std::vector<Argument>>(args)) return to_py(call_gate(gate, *ops));
        raise(PyExc_TypeError,
              "argument 'args': a gate is called with integers from 0 to 255 or with Argument objects");
    });
}

// Each type object comes from type_once with its ClassDef, and add_class registers it on a module.
PyTypeObject *ArgumentObject::type() { return type_once<ArgumentObject>(ARGUMENT_CLASS); }
PyTypeObject *InstructionObject::type() { return type_once<InstructionObject>(INSTRUCTION_CLASS); }

int add_argument_class(PyObject *module) { return add_class<ArgumentObject>(module); }
int add_instruction_class(PyObject *module) { return add_class<InstructionObject>(module); }

}  // namespace tarnwick::py
