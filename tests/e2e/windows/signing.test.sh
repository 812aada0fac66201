#!/usr/bin/env bash
# Signing the Windows downloads: scripts/package-windows (on the files the build
# holds) with a throw-away code-signing certificate made here (CVSB_SIGN_PFX,
# CVSB_SIGN_PASSWORD) signs the .exe and .com inside the zip and the .msi, and
# osslsigncode verifies each signature against that certificate; without a
# certificate the packages are unsigned and the script says so in one line.
set -uo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../../.." && pwd)
for tool in osslsigncode openssl wixl; do
  command -v "$tool" >/dev/null || { echo "skip: $tool is not installed"; exit 77; }
done
[ -f "$build/corvella-sonobridge.exe" ] || { echo "skip: the Windows program is not built"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
version=$(sed -n 's/^project(corvella_sonobridge VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name=corvella-sonobridge-$version-windows-x64

password="throw away $$"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=Corvella Sonobridge test signing" -addext "extendedKeyUsage=codeSigning" >/dev/null 2>&1 ||
  fail "cannot make a certificate"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/cert.pfx" -passout "pass:$password" ||
  fail "cannot make the PKCS#12 file"
CVSB_SIGN_PFX=$work/cert.pfx CVSB_SIGN_PASSWORD=$password "$root/scripts/package-windows" --no-build \
  --out "$work/signed" >"$work/signed.log" 2>&1 || fail "package-windows with a certificate: $(cat "$work/signed.log")"
grep -q unsigned "$work/signed.log" && fail "it says unsigned although it signed: $(cat "$work/signed.log")"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$work/signed/$name.zip" "$work/zip" ||
  fail "cannot unpack the zip"
for file in "$work/zip/$name/corvella-sonobridge.exe" "$work/zip/$name/corvella-sonobridge.com" "$work/signed/$name.msi"; do
  osslsigncode verify -CAfile "$work/cert.pem" -in "$file" >"$work/verify.log" 2>&1 ||
    fail "$(basename "$file"): the signature does not verify: $(tail -n 5 "$work/verify.log")"
  grep -q "Corvella Sonobridge test signing" "$work/verify.log" || fail "$(basename "$file"): another signer"
done
echo "ok: with a certificate, the .exe and .com (in the zip) and the .msi are signed and verify"

"$root/scripts/package-windows" --no-build --out "$work/plain" >"$work/unsigned.log" 2>&1 ||
  fail "package-windows without a certificate: $(cat "$work/unsigned.log")"
[ "$(grep -c unsigned "$work/unsigned.log")" -eq 1 ] || fail "no one line about being unsigned: $(cat "$work/unsigned.log")"
if osslsigncode verify -in "$work/plain/$name.msi" >/dev/null 2>&1; then fail "the .msi is signed without a certificate"; fi
echo "ok: without a certificate the packages are unsigned, and it says so in one line"
