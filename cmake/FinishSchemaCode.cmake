# Fixes to what flatc 2.0.8 generates:
# - the union verifier accepts any tag it does not know (`default: return true`),
#   but a parameter tag outside the union must reject the model;
# - packing (or copying) a union whose tag is set but whose record is null
#   dereferences the null record; such a union must pack as "no table" (and
#   copy as the tag alone);
# - vectors are verified for the alignment of their length only, so a vector of
#   8-byte scalars could be read misaligned; every vector is also checked for the
#   alignment of its elements (model blocks are 64-byte aligned, so the address
#   alignment is the buffer alignment).
# Each fix must apply exactly once, so a different flatc output fails the build.
file(READ ${HEADER} code)

function(replace_once from to what)
  string(FIND "${code}" "${from}" first)
  if(first EQUAL -1)
    message(FATAL_ERROR "generated schema code: cannot find ${what}")
  endif()
  string(LENGTH "${from}" len)
  math(EXPR after "${first} + ${len}")
  string(SUBSTRING "${code}" ${after} -1 rest)
  string(FIND "${rest}" "${from}" second)
  if(NOT second EQUAL -1)
    message(FATAL_ERROR "generated schema code: ${what} is not unique")
  endif()
  string(SUBSTRING "${code}" 0 ${first} head)
  set(code "${head}${to}${rest}" PARENT_SCOPE)
endfunction()

string(FIND "${code}" "inline bool VerifyOpParameter(" verifyStart)
string(FIND "${code}" "inline bool VerifyOpParameterVector(" verifyEnd)
if(verifyStart EQUAL -1 OR verifyEnd EQUAL -1)
  message(FATAL_ERROR "generated schema code: cannot find the union verifier")
endif()
math(EXPR verifyLen "${verifyEnd} - ${verifyStart}")
string(SUBSTRING "${code}" ${verifyStart} ${verifyLen} verifier)
string(REPLACE "    default: return true;" "    default: return false;" fixed "${verifier}")
if(fixed STREQUAL verifier)
  message(FATAL_ERROR "generated schema code: the union verifier has no default case")
endif()
string(SUBSTRING "${code}" 0 ${verifyStart} head)
string(SUBSTRING "${code}" ${verifyEnd} -1 tail)
set(code "${head}${fixed}${tail}")

replace_once(
  "OpParameterUnion::Pack(flatbuffers::FlatBufferBuilder &_fbb, const flatbuffers::rehasher_function_t *_rehasher) const {\n  (void)_rehasher;\n"
  "OpParameterUnion::Pack(flatbuffers::FlatBufferBuilder &_fbb, const flatbuffers::rehasher_function_t *_rehasher) const {\n  (void)_rehasher;\n  if (value == nullptr) return 0;\n"
  "the union packer")
replace_once(
  "OpParameterUnion::OpParameterUnion(const OpParameterUnion &u) : type(u.type), value(nullptr) {\n"
  "OpParameterUnion::OpParameterUnion(const OpParameterUnion &u) : type(u.type), value(nullptr) {\n  if (u.value == nullptr) return;\n"
  "the union copy")

string(REPLACE "verifier.VerifyVector(" "verifyAlignedVector(verifier, " code "${code}")
replace_once(
  "namespace VostraKVX {\n"
  "namespace VostraKVX {\n\ntemplate <typename T>\ninline bool verifyAlignedVector(flatbuffers::Verifier &verifier, const flatbuffers::Vector<T> *vec) {\n  return verifier.VerifyVector(vec) &&\n         (vec == nullptr || sizeof(T) <= sizeof(flatbuffers::uoffset_t) ||\n          ((reinterpret_cast<uintptr_t>(vec) + sizeof(flatbuffers::uoffset_t)) & (sizeof(T) - 1)) == 0);\n}\n"
  "the namespace")

file(WRITE ${HEADER} "${code}")
