<?php
// One failed assertion: the test it failed in and its message.
class PHPUnit_TestFailure
{
    var $_failedTest;
    var $_thrownException;

    function PHPUnit_TestFailure(&$failedTest, &$thrownException)
    {
        $this->_failedTest = &$failedTest;
        $this->_thrownException = $thrownException;
    }

    function &failedTest()
    {
        return $this->_failedTest;
    }

    function thrownException()
    {
        return $this->_thrownException;
    }

    function toString()
    {
        return sprintf("TestCase %s->%s() failed: %s\n", get_class($this->_failedTest),
                       $this->_failedTest->getName(), $this->_thrownException);
    }
}
?>
