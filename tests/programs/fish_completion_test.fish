# The fish completion of a program as fish runs it: it loads, offers every option of the
# program's --help, and completes values.
#   fish fish_completion_test.fish PROGRAM SCRIPT WORKDIR
set program $argv[1]
set script $argv[2]
set name (basename $program)
set dir (mktemp -d $argv[3]/fish-XXXXXX)
touch $dir/fw.bin
set failures 0

source $script; or begin; echo "FAIL: $script does not load"; exit 1; end

function expect --no-scope-shadowing
    # expect "offers" commandline
    set -l want (string split -n ' ' -- $argv[1] | sort)
    set -l got (complete -C"$name $argv[2]" | string replace -r '\t.*' '' | sort)
    if test "$got" != "$want"
        echo "FAIL: completing [$argv[2]]: got [$got], expected [$want]"
        set failures (math $failures + 1)
    end
end

# Every long option of the help (lines that start with two spaces and a dash).
set -l options ($program --help | string match -r '^  -\S+' | string split ',' | string trim | string match -r '^--.*' | sort)
expect "$options" "--"

switch $name
    case brenvik-flash
        expect "--watch --watch-glob --watch-network" "--wa"
        expect "$dir/fw.bin" "--log-file $dir/fw."
        expect "$dir/fw.bin" "$dir/fw."
    case brenvik-sim
        expect "--save --seed --settle-ms --silent" "--s"
        expect "$dir/fw.bin" "--save $dir/fw."
        expect "" "$dir/fw."
end
rm -rf $dir
test $failures -eq 0
