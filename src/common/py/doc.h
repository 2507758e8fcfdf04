// Docstrings of the Python faces.
#pragma once

// A docstring that opens with the call's signature, which help() and
// inspect.signature() read (and the stubs are checked against):
//   QV_DOC("steps($self, /, x, out=None)", "Level a complex64 block ...")
// $self (a method) or $module (a module function) is the bound first argument;
// parameters before "/" are positional-only (METH_O, METH_NOARGS and
// PyArg_ParseTuple take no keywords), after "*" keyword-only. A type's
// signature is its constructor's, with no $self: QV_DOC("AGC(ref_db=0.0)", ...).
// Defaults must be Python literals. The text alone is what __doc__ shows.
#define QV_DOC(signature, text) signature "\n--\n\n" text
