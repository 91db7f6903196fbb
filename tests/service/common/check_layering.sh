#!/usr/bin/env bash
# Fails when a service folder includes a header of a folder it must not depend on.
set -euo pipefail
service=$1

allowed_of() {
    case $1 in
        common) echo "" ;;
        protocol) echo "common" ;;
        board) echo "protocol common" ;;
        # The output player's interface is what the other components time themselves against.
        graphics | scte | teletext) echo "board protocol common" ;;
        channel) echo "protocol common board graphics scte teletext" ;;
        host) echo "channel protocol common board graphics scte teletext" ;;
        *) echo "" ;;
    esac
}

folders="common protocol board graphics scte teletext channel host"
status=0
for folder in $folders; do
    [[ -d $service/$folder ]] || continue
    allowed=$(allowed_of "$folder")
    while IFS=: read -r file line text; do
        [[ $text =~ \#include\ \"([a-z]+)/ ]] || continue
        target=${BASH_REMATCH[1]}
        [[ $target == "$folder" ]] && continue
        # Only the service's own folders are ordered; platform and library headers are not.
        [[ " $folders " == *" $target "* ]] || continue
        if [[ " $allowed " != *" $target "* ]]; then
            echo "$file:$line: $folder must not include $target: $text"
            status=1
        fi
    done < <(grep -rnE '#include "[a-z]+/' "$service/$folder" || true)
done
exit $status
