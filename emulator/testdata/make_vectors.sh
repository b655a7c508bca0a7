#!/usr/bin/env bash
# Writes vectors.txt: known answers made by the openssl command-line tool, so
# that the cipher code is checked against an outside reference.
#   aes  <key> <iv> <plain as hex> <Base64 of AES-128-CBC with PKCS#7 padding>
#   md5  <input as hex> <digest>
#   b64  <input as hex> <Base64>
set -euo pipefail
cd "$(dirname "$0")"
hex() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'; }
kv() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'; }
IV='Zf7rQ2xL9mB4tW1k'
{
  for key in 'Qm4TzR8pWc2KxV6n' '3c9e51a0-7b24-4d'; do
    for plain in '' 'fifteen bytes!!' 'sixteen bytes!!!' '{"accessToken":"3c9e51a0-7b24-4d8f-9a16-e0b7c2d45f83"}' \
        '{"clientId":"2455477614","spaceType":"0","parentDirectoryId":"0","pageSize":100000}' '{"名":"文件.txt"}'; do
      c=$(printf '%s' "$plain" | openssl enc -aes-128-cbc -K "$(kv "$key")" -iv "$(kv "$IV")" -base64 -A)
      echo "aes $key $IV $(hex "$plain")- $c"
    done
  done
  for input in '' 'QueryAllFiles1700000000000' 'QueryAllFiles17000000000001700000000000cloud_win' \
      'AppLogout17000000000001700000000001api-user'; do
    d=$(printf '%s' "$input" | openssl md5 -r | cut -d' ' -f1)
    echo "md5 $(hex "$input")- $d"
  done
  for input in 'f' 'fo' 'foo' 'foob' 'fooba' 'foobar' $'\xff\xfe\x00\x01'; do
    echo "b64 $(hex "$input")- $(printf '%s' "$input" | openssl base64 -A)"
  done
} > vectors.txt
