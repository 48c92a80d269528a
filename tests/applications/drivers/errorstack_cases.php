<?php
// One of the PHPUnit test cases of PEAR_ErrorStack (the argument: its name).
// The release's own suite (tests/PEAR_ErrorStack/testsuite.php) includes them
// under names their files do not have, so it runs only its base regression
// test; this runs a case from its file, with a listener that prints each test
// and each failure. (One case a process: a test of pushpopstatic ends the
// script.)
require_once 'PHPUnit.php';
require_once 'PEAR/ErrorStack.php';

class Plain_TestListener extends PHPUnit_TestListener
{
    var $fails = 0;

    function addFailure(&$test, &$t)
    {
        $this->fails++;
        echo "\n  failure: $t";
    }

    function startTest(&$test)
    {
        $this->fails = 0;
        echo get_class($test), '::', $test->getName(), ':';
    }

    function endTest(&$test)
    {
        echo $this->fails ? "\n" : " ok\n";
    }
}

$case = $_SERVER['argv'][1];
include_once '../tests/PEAR_ErrorStack/Error_Stack_TestCase_' . $case . '.php';
$suite = new PHPUnit_TestSuite('PEAR_ErrorStack_TestCase_' . $case);
$result = new PHPUnit_TestResult();
$listener = new Plain_TestListener();
$result->addListener($listener);
$suite->run($result);
printf("%d tests, %d failures\n", $result->runCount(), $result->failureCount());
?>
