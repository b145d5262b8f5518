// OpensslStack: an owning stack of OpenSSL objects over OpenSSL's generic stack, made
// empty through the wrapper and freed with every element on it.
//
//   OpensslStack<X509_EXTENSION> extensions(openssl);
//   extensions.push(extension);  // owned from here on, also when the push fails
//   X509_REQ_add_extensions(request, extensions.typed<STACK_OF(X509_EXTENSION)>());
//
// The element types and their free functions are listed below; add one there if needed.
#pragma once

#include <boost/noncopyable.hpp>

#include <openssl/stack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "OpensslException.h"
#include "OpensslWrapper.h"

// OpenSSL's free function of each element type, in the form the generic stack calls:
// directly, since sk_pop_free calls a plain function, which has no wrapper at hand.
template <typename T>
struct StackElementFree;

#define VEXIL_STACK_ELEMENT_FREE(type, function)         \
  template <>                                            \
  struct StackElementFree<type> {                        \
    static void free(void* element) {                    \
      function(static_cast<type*>(element));             \
    }                                                    \
  }
VEXIL_STACK_ELEMENT_FREE(X509, X509_free);
VEXIL_STACK_ELEMENT_FREE(X509_EXTENSION, X509_EXTENSION_free);
VEXIL_STACK_ELEMENT_FREE(POLICYINFO, POLICYINFO_free);
#undef VEXIL_STACK_ELEMENT_FREE

template <typename T>
class OpensslStack : private boost::noncopyable {
 public:
  // An empty stack; OpensslException when it cannot be made.
  explicit OpensslStack(const OpensslWrapper* openssl) : m_openssl(openssl), m_stack(openssl->sk_new_null()) {
    if (!m_stack) BOOST_THROW_EXCEPTION(OpensslException(m_openssl));
  }
  ~OpensslStack() { m_openssl->sk_pop_free(m_stack, &StackElementFree<T>::free); }

  // Takes `element` (not null) onto the end of the stack. When the push fails the
  // element is freed at once and OpensslException is thrown.
  void push(T* element) {
    if (m_openssl->sk_push(m_stack, element) == 0) {
      StackElementFree<T>::free(element);
      BOOST_THROW_EXCEPTION(OpensslException(m_openssl));
    }
  }

  int size() const { return m_openssl->sk_num(m_stack); }
  T* at(int i) const { return static_cast<T*>(m_openssl->sk_value(m_stack, i)); }

  // The stack as OpenSSL's typed stack of T (STACK_OF(T)); still owned here.
  template <typename TypedStack>
  TypedStack* typed() const {
    return reinterpret_cast<TypedStack*>(m_stack);
  }

 private:
  const OpensslWrapper* m_openssl;
  OPENSSL_STACK* m_stack;
};
