// Memory BIOs and BIO chains: OpenSSL's text output (PEM, printouts, name values) into
// memory, input read from memory, and filters (base64, buffer) in front of either.
#pragma once

#include <climits>
#include <cstddef>
#include <string>
#include <utility>

#include <openssl/bio.h>

#include "Exception.h"
#include "OpensslException.h"
#include "OpensslPointer.h"
#include "OpensslWrapper.h"

// The page's texts of the steps below when OpenSSL fails them without queuing a reason.
const char kMemoryBioStep[] = "A memory BIO could not be made: OpenSSL could not allocate it";
const char kBioChainStep[] = "A BIO chain could not be made: OpenSSL could not allocate one of its BIOs";
const char kBioPushStep[] = "A BIO chain could not be made: BIO_push refused its BIOs";

// A new empty memory BIO, freed through the wrapper. None: OpensslException.
inline WrappedPtr<BIO> newMemoryBio(const OpensslWrapper* openssl) {
  WrappedPtr<BIO> bio = wrapped(*openssl, openssl->BIO_new(openssl->BIO_s_mem()));
  if (!bio) BOOST_THROW_EXCEPTION(OpensslException(openssl, kMemoryBioStep));
  return bio;
}

// A read-only memory BIO over `size` bytes at `data`, which outlive it. OpenSSL takes an
// int length, and a negative one means "up to the first NUL": longer input is refused
// with BadParamsException rather than read short. No bytes (an empty vector may have no
// address, which OpenSSL refuses) read as "". None: OpensslException.
inline WrappedPtr<BIO> readOnlyMemoryBio(const OpensslWrapper& openssl, const void* data, std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) BOOST_THROW_EXCEPTION(BadParamsException());
  WrappedPtr<BIO> bio = wrapped(openssl, openssl.BIO_new_mem_buf(size ? data : "", static_cast<int>(size)));
  if (!bio) BOOST_THROW_EXCEPTION(OpensslException(&openssl, kMemoryBioStep));
  return bio;
}

// `filter` pushed in front of `next`: the chain, which owns both and is freed whole from
// its head. Either of them null (its BIO_new failed) or BIO_push answering none:
// OpensslException, and whatever was given is freed.
inline WrappedPtr<BIO> bioChain(const OpensslWrapper& openssl, WrappedPtr<BIO> filter, WrappedPtr<BIO> next) {
  if (!filter || !next) BOOST_THROW_EXCEPTION(OpensslException(&openssl, kBioChainStep));
  BIO* head = openssl.BIO_push(filter.get(), next.get());
  if (!head) BOOST_THROW_EXCEPTION(OpensslException(&openssl, kBioPushStep));
  filter.release();
  next.release();
  return wrapped(openssl, head);
}

// OpenSSL's base64 filter in front of a read-only memory BIO over `size` bytes at `data`:
// reading the chain gives the bytes the text stands for. Failures as readOnlyMemoryBio and
// bioChain.
inline WrappedPtr<BIO> base64Input(const OpensslWrapper& openssl, const void* data, std::size_t size) {
  return bioChain(openssl, wrapped(openssl, openssl.BIO_new(openssl.BIO_f_base64())),
                  readOnlyMemoryBio(openssl, data, size));
}

// OpenSSL's base64 filter in front of `sink`: what is written to the chain reaches the sink
// as base64 in lines of 64 characters, the last once the chain is flushed. Failures as
// bioChain.
inline WrappedPtr<BIO> base64Output(const OpensslWrapper& openssl, WrappedPtr<BIO> sink) {
  return bioChain(openssl, wrapped(openssl, openssl.BIO_new(openssl.BIO_f_base64())), std::move(sink));
}

// The whole content of a memory BIO.
inline std::string memoryText(const OpensslWrapper& openssl, BIO* bio) {
  char* data = nullptr;
  const long length = openssl.BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
  return data && length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}
