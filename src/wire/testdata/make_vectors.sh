#!/bin/sh
# Regenerates vectors.tsv with the openssl command-line tool, an implementation
# independent of ours. Columns: kind, key, iv, plain text, expected output.
#   aes: key and iv as text, output = Base64 of AES-128-CBC with PKCS#7 padding
#   md5: output = 32 lower-case hex digits of the plain text's MD5
set -eu
cd "$(dirname "$0")"
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
aes() {  # key iv plain
  out=$(printf '%s' "$3" | openssl enc -aes-128-cbc -K "$(hex "$1")" -iv "$(hex "$2")" -base64 -A)
  printf 'aes\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$out"
}
md5() {
  out=$(printf '%s' "$1" | openssl dgst -md5 -r | cut -d' ' -f1)
  printf 'md5\t\t\t%s\t%s\n' "$1" "$out"
}
{
  aes 'Qm4TzR8pWc2KxV6n' 'Zf7rQ2xL9mB4tW1k' '{"clientId":""}'
  aes 'Qm4TzR8pWc2KxV6n' 'Zf7rQ2xL9mB4tW1k' '{"clientId":"1"}'
  aes '3c9e51a0-7b24-4d' 'Zf7rQ2xL9mB4tW1k' '{"clientId":"2455477614"}'
  aes '3c9e51a0-7b24-4d' 'Zf7rQ2xL9mB4tW1k' '{"name":"报告 <v2>.txt"}'
  aes '0123456789abcdef' 'fedcba9876543210' ''
  md5 'QueryAllFiles16834564001231683456400124cloud_win'
  md5 'AppLogout17000000000001700000000000api-user'
  md5 ''
} > vectors.tsv
