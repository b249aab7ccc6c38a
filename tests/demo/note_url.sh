#!/bin/sh
# The demo test's default browser: notes the address it was asked to open in $QM_OPENED_URLS.
printf '%s\n' "$1" >>"$QM_OPENED_URLS"
